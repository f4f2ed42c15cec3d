/*
 * Keeps windows and web views as plain records in two maps behind one mutex, so the framework can
 * drive them and a test can look at them without a display. A request from the framework is first
 * matched against the failures a test has asked for, then against the known labels, and only then
 * changes state. What stands for the user or a page goes the other way: a callback is copied under
 * the lock and called after it is released, so it may call back into the host. Windows and web
 * views refer to each other by label, and creating or destroying a window updates both sides.
 * Until a sink is attached, window events are dropped.
 */
#include "framework/sim/host.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace morvane::framework {

// A display exists from the start, so current_monitor has an answer before any test calls
// set_monitor.
SimWindowHost::SimWindowHost() : monitor_{0, 0, 1920, 1080, 1.0} {}

// Replaces all callbacks at once. A delivery that has already copied the previous callback still
// goes to that one.
void SimWindowHost::attach(HostSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void SimWindowHost::set_default_icon(const Image& icon) {
  std::lock_guard lock(mu_);
  icon_ = icon;
}

// A requested failure wins over the label lookup, so an operation set to fail does so even for an
// unknown window. An empty label skips the lookup: create_window has no window yet, and the web
// view operations pass "" because their label is not a window's and they look it up themselves.
base::Status SimWindowHost::check(std::string_view operation, std::string_view label) const {
  if (auto it = failures_.find(operation); it != failures_.end()) return base::fail(it->second);
  if (!label.empty() && !windows_.contains(label)) return base::failf("window not found: {}", label);
  return {};
}

// Reached only after a request has passed its checks, so a refused request leaves no line. eval
// and deliver_event do not log here; they keep their input on the web view instead.
void SimWindowHost::record(std::string call) { calls_.push_back(std::move(call)); }

base::Status SimWindowHost::create_window(const WindowDefinition& def) {
  std::lock_guard lock(mu_);
  if (auto st = check("create_window", ""); !st) return st;
  if (windows_.contains(def.label)) return base::failf("a window with the label `{}` already exists", def.label);
  WindowState w;
  w.def = def;
  w.visible = def.visible;
  // Focus at creation needs all three: shown, wanting focus and able to take it. A window defined
  // as hidden with focus wanted gets its focus from show() instead.
  w.focused = def.visible && def.focus && def.focusable;
  w.maximized = def.maximized;
  // A coordinate left out becomes 0 on its own: x = 100 without y gives {100, 0}.
  w.position = {def.x.value_or(0), def.y.value_or(0)};
  w.size = {def.width, def.height};
  // Runs before the new window is stored, so it clears only the others and at most one window is
  // left with focus.
  if (w.focused)
    for (auto& [_, other] : windows_) other.focused = false;
  windows_.emplace(def.label, w);
  order_.push_back(def.label);
  record("create_window " + def.label);
  // A window defined with a page holds one web view under its own label.
  if (!def.url.empty()) {
    // The view's size stays unset, which means it fills the window, so a later resize of the
    // window need not touch it. The window is already stored at this point, because the view's
    // label is added to its list below.
    WebviewState v;
    v.def.label = def.label;
    v.def.url = def.url;
    v.url = def.url;
    v.window = def.label;
    webviews_.emplace(def.label, std::move(v));
    windows_[def.label].webviews.push_back(def.label);
  }
  return {};
}

// Web view labels are unique across the whole host, not per window, so a label used in one window
// is refused in another. The link is stored twice: window_of reads the view's window field, while
// webview_labels and destroy read the window's list. Both must change together.
base::Status SimWindowHost::add_webview(std::string_view window_label, const WebViewDefinition& def) {
  std::lock_guard lock(mu_);
  if (auto st = check("add_webview", window_label); !st) return st;
  if (webviews_.contains(def.label)) return base::failf("a web view with the label `{}` already exists", def.label);
  WebviewState v;
  v.def = def;
  v.url = def.url;
  v.window = std::string(window_label);
  v.position = def.position;
  v.size = def.size;
  webviews_.emplace(def.label, std::move(v));
  windows_.find(window_label)->second.webviews.push_back(def.label);
  record(fmt::format("add_webview {} {}", window_label, def.label));
  return {};
}

// The lock ends before destroy is called, because destroy takes the same non-recursive mutex and
// would deadlock. If another thread removes the window in between, destroy returns quietly and
// this still reports success. The sink hears destroyed, without a close_requested first.
base::Status SimWindowHost::close_window(std::string_view label) {
  {
    std::lock_guard lock(mu_);
    if (auto st = check("close_window", label); !st) return st;
    record(fmt::format("close_window {}", label));
  }
  destroy(label);
  return {};
}

// Defines an operation whose name is also its failure key and the first word of its log line: show
// fails after fail("show", ...) and logs "show main" for the window main. The body runs under the
// lock with `w` as the window found. A comma in a body must stand inside parentheses, as the
// structured bindings in the for headers do; a bare one would split the macro argument.
#define MORVANE_SIM_WINDOW_OP(op, body)                       \
  base::Status SimWindowHost::op(std::string_view label) {   \
    std::lock_guard lock(mu_);                                \
    if (auto st = check(#op, label); !st) return st;          \
    auto& w = windows_.find(label)->second;                   \
    body;                                                     \
    record(fmt::format(#op " {}", label));                    \
    return {};                                                \
  }

MORVANE_SIM_WINDOW_OP(show, {
  w.visible = true;
  if (w.def.focus && w.def.focusable) {
    // The loop clears this window's flag too, so its own focus has to be set afterwards.
    for (auto& [_, other] : windows_) other.focused = false;
    w.focused = true;
  }
})
MORVANE_SIM_WINDOW_OP(hide, {
  w.visible = false;
  w.focused = false;
})
MORVANE_SIM_WINDOW_OP(set_focus, {
  if (w.def.focusable) {
    // A window that cannot take focus skips this and the others keep theirs, yet the request
    // succeeds and is logged.
    for (auto& [_, other] : windows_) other.focused = false;
    w.focused = true;
  }
})
MORVANE_SIM_WINDOW_OP(unminimize, { w.minimized = false; })
MORVANE_SIM_WINDOW_OP(maximize, { w.maximized = true; })
#undef MORVANE_SIM_WINDOW_OP

base::Status SimWindowHost::set_position(std::string_view label, LogicalPosition position) {
  std::lock_guard lock(mu_);
  if (auto st = check("set_position", label); !st) return st;
  windows_.find(label)->second.position = position;
  record(fmt::format("set_position {} {},{}", label, position.x, position.y));
  return {};
}

// Changes the stored size without telling the sink. A test that wants the framework to hear of a
// new size uses user_resize.
base::Status SimWindowHost::set_size(std::string_view label, LogicalSize size) {
  std::lock_guard lock(mu_);
  if (auto st = check("set_size", label); !st) return st;
  windows_.find(label)->second.size = size;
  record(fmt::format("set_size {} {}x{}", label, size.width, size.height));
  return {};
}

// Returns the stored size as it is: the simulated window has no frame, so nothing is subtracted.
base::Result<LogicalSize> SimWindowHost::inner_size(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto st = check("inner_size", label); !st) return base::fail(std::move(st).error());
  return windows_.find(label)->second.size;
}

// Gives the view a size of its own, so it no longer counts as filling its window. The bounds are
// not compared with the window's size.
base::Status SimWindowHost::set_webview_bounds(std::string_view webview_label, LogicalPosition position, LogicalSize size) {
  std::lock_guard lock(mu_);
  if (auto it = failures_.find("set_webview_bounds"); it != failures_.end()) return base::fail(it->second);
  auto v = webviews_.find(webview_label);
  if (v == webviews_.end()) return base::failf("web view not found: {}", webview_label);
  v->second.position = position;
  v->second.size = size;
  record(fmt::format("set_webview_bounds {} {},{} {}x{}", webview_label, position.x, position.y, size.width, size.height));
  return {};
}

base::Status SimWindowHost::set_webview_focus(std::string_view webview_label) {
  std::lock_guard lock(mu_);
  if (auto it = failures_.find("set_webview_focus"); it != failures_.end()) return base::fail(it->second);
  auto v = webviews_.find(webview_label);
  if (v == webviews_.end()) return base::failf("web view not found: {}", webview_label);
  // Focus is kept per window: views of other windows keep their flag, so two windows can each have
  // a focused view. The target is cleared here as well, which is why its flag is set after the
  // loop. The focus of the window itself does not change.
  for (auto& [_, other] : webviews_)
    if (other.window == v->second.window) other.focused = false;
  v->second.focused = true;
  record(fmt::format("set_webview_focus {}", webview_label));
  return {};
}

// Has three outcomes: an error, false when the test asked for "native_webview" to fail (its
// message is not used), or true once the handler is stored. Unlike check(), this looks up the view
// first, so an unknown view is an error even then. On false or an error the earlier handler stays
// in place.
base::Result<bool> SimWindowHost::set_permission_handler(std::string_view webview_label, PermissionHandler handler) {
  std::lock_guard lock(mu_);
  auto v = webviews_.find(webview_label);
  if (v == webviews_.end()) return base::failf("web view not found: {}", webview_label);
  if (failures_.contains("native_webview")) return false;
  if (auto it = failures_.find("set_permission_handler"); it != failures_.end()) return base::fail(it->second);
  v->second.def.on_permission_request = std::move(handler);
  record(fmt::format("set_permission_handler {}", webview_label));
  return true;
}

// An unknown view gets the same answer as one without a handler. The handler runs on the caller's
// thread from a copy, so replacing it meanwhile does not disturb this call.
PermissionDecision SimWindowHost::page_asks_permission(std::string_view webview_label, std::string_view origin,
                                                       PermissionKind kind) {
  PermissionHandler handler;
  {
    std::lock_guard lock(mu_);
    auto v = webviews_.find(webview_label);
    if (v == webviews_.end()) return PermissionDecision::ask;
    handler = v->second.def.on_permission_request;
  }
  return handler ? handler(origin, kind) : PermissionDecision::ask;
}

base::Status SimWindowHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  std::lock_guard lock(mu_);
  if (auto st = check("set_ignore_cursor_events", label); !st) return st;
  windows_.find(label)->second.ignore_cursor = ignore;
  record(fmt::format("set_ignore_cursor_events {} {}", label, ignore));
  return {};
}

// The label decides only whether the request fails, since all windows share the one display.
base::Result<Monitor> SimWindowHost::current_monitor(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto st = check("current_monitor", label); !st) return base::fail(st.error());
  return monitor_;
}

base::Result<bool> SimWindowHost::is_visible(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto st = check("is_visible", label); !st) return base::fail(st.error());
  return windows_.find(label)->second.visible;
}

// Keeps the script for the test to read and does not run it.
base::Status SimWindowHost::eval(std::string_view webview_label, std::string_view script) {
  std::lock_guard lock(mu_);
  if (auto st = check("eval", ""); !st) return st;
  auto it = webviews_.find(webview_label);
  if (it == webviews_.end()) return base::failf("web view not found: {}", webview_label);
  it->second.scripts.emplace_back(script);
  return {};
}

// Sets the address directly: the view's navigation handler is not asked and no page load is
// reported. page_navigates is the way that does both.
base::Status SimWindowHost::navigate(std::string_view webview_label, std::string_view url) {
  std::lock_guard lock(mu_);
  if (auto st = check("navigate", ""); !st) return st;
  auto it = webviews_.find(webview_label);
  if (it == webviews_.end()) return base::failf("web view not found: {}", webview_label);
  it->second.url = std::string(url);
  record(fmt::format("navigate {} {}", webview_label, url));
  return {};
}

// Only counts the reload. The address, the events and the scripts gathered so far stay.
base::Status SimWindowHost::reload(std::string_view webview_label) {
  std::lock_guard lock(mu_);
  if (auto st = check("reload", ""); !st) return st;
  auto it = webviews_.find(webview_label);
  if (it == webviews_.end()) return base::failf("web view not found: {}", webview_label);
  ++it->second.reloads;
  record(fmt::format("reload {}", webview_label));
  return {};
}

base::Result<std::string> SimWindowHost::url(std::string_view webview_label) {
  std::lock_guard lock(mu_);
  if (auto st = check("url", ""); !st) return base::fail(st.error());
  auto it = webviews_.find(webview_label);
  if (it == webviews_.end()) return base::failf("web view not found: {}", webview_label);
  return it->second.url;
}

bool SimWindowHost::page_navigates(std::string_view webview_label, std::string_view url) {
  NavigationHandler decide;
  {
    std::lock_guard lock(mu_);
    auto it = webviews_.find(webview_label);
    if (it == webviews_.end()) return false;
    decide = it->second.def.on_navigation;
  }
  if (decide && !decide(url)) return false;
  std::function<void(PageLoad)> sink;
  {
    std::lock_guard lock(mu_);
    // Looked up again because the handler ran without the lock and may have closed the view. An
    // iterator kept from the first lookup could then be dangling.
    auto it = webviews_.find(webview_label);
    if (it == webviews_.end()) return false;
    it->second.url = std::string(url);
    sink = sink_.page_load;
  }
  // The new address is stored before `started` is sent, so a sink that asks for url() sees it.
  // Both reports follow at once on the caller's thread.
  if (sink) {
    sink(PageLoad{std::string(webview_label), std::string(url), PageLoadKind::started});
    sink(PageLoad{std::string(webview_label), std::string(url), PageLoadKind::finished});
  }
  return true;
}

// Returns the decision and nothing more: no window is created here, whatever the answer. An
// unknown view is denied.
NewWindowDecision SimWindowHost::page_opens_window(std::string_view webview_label, std::string_view url) {
  NewWindowHandler decide;
  {
    std::lock_guard lock(mu_);
    auto it = webviews_.find(webview_label);
    if (it == webviews_.end()) return NewWindowDecision::deny;
    decide = it->second.def.on_new_window;
  }
  return decide ? decide(url) : NewWindowDecision::deny;
}

// Stores the event whether or not model_pages is on. That switch only changes what runs_pages
// answers; nothing is filtered here.
base::Status SimWindowHost::deliver_event(std::string_view webview_label, std::string_view event,
                                          const json::Value& payload) {
  std::lock_guard lock(mu_);
  if (auto st = check("deliver_event", ""); !st) return st;
  auto it = webviews_.find(webview_label);
  if (it == webviews_.end()) return base::failf("web view not found: {}", webview_label);
  it->second.events.push_back({std::string(event), payload});
  return {};
}

// Returns a copy, so a caller can close windows while walking through the labels.
std::vector<std::string> SimWindowHost::window_labels() {
  std::lock_guard lock(mu_);
  return order_;
}

std::vector<std::string> SimWindowHost::webview_labels(std::string_view window_label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(window_label);
  if (it == windows_.end()) return {};
  return it->second.webviews;
}

std::optional<std::string> SimWindowHost::window_of(std::string_view webview_label) {
  std::lock_guard lock(mu_);
  auto it = webviews_.find(webview_label);
  if (it == webviews_.end()) return std::nullopt;
  return it->second.window;
}

// The result is a snapshot. Later changes do not show in it, so a test has to ask again after each
// step.
std::optional<SimWindowHost::WindowState> SimWindowHost::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<SimWindowHost::WebviewState> SimWindowHost::webview(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::nullopt;
  return it->second;
}

void SimWindowHost::clear_events() {
  std::lock_guard lock(mu_);
  // Swapping with an empty vector also gives the memory back, which clear() need not do. Scripts
  // and the call log are kept.
  for (auto& [label, view] : webviews_) std::vector<DeliveredEvent>().swap(view.events);
}

std::vector<SimWindowHost::DeliveredEvent> SimWindowHost::events(std::string_view webview_label) const {
  std::lock_guard lock(mu_);
  auto it = webviews_.find(webview_label);
  if (it == webviews_.end()) return {};
  return it->second.events;
}

std::vector<std::string> SimWindowHost::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Image SimWindowHost::default_icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

void SimWindowHost::set_monitor(Monitor monitor) {
  std::lock_guard lock(mu_);
  monitor_ = monitor;
}

// A second call for the same operation replaces the message. Nothing removes an entry, so the
// failure lasts as long as the host. Names are matched as exact text, so a misspelt one has no
// effect.
void SimWindowHost::fail(std::string operation, std::string message) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(std::move(operation), std::move(message));
}

// The callback runs after the lock is released. A handler that answers close_requested with
// close_window would otherwise wait for a mutex its own thread holds.
void SimWindowHost::send(WindowEvent ev) {
  std::function<void(WindowEvent)> sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_.window_event;
  }
  if (sink) sink(std::move(ev));
}

void SimWindowHost::user_close(std::string_view label) {
  send({std::string(label), WindowEventKind::close_requested});
}

// The size is stored before the event goes out, so a handler that calls inner_size reads the new
// one. An unknown window sends nothing. The call log stays as it is, since it holds the
// framework's requests, not the user's actions.
void SimWindowHost::user_resize(std::string_view label, LogicalSize size) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    it->second.size = size;
  }
  send({std::string(label), WindowEventKind::resized});
}

// The display that current_monitor returns is not touched; a test whose handler reads it calls
// set_monitor first.
void SimWindowHost::rescale(std::string_view label, LogicalSize size) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    it->second.size = size;
  }
  send({std::string(label), WindowEventKind::scale_factor_changed});
}

// The window, its views and its place in the order go under one lock, and the event follows, so a
// handler finds the window already gone. A second call for the same label returns early, which
// gives one destroyed event per window.
void SimWindowHost::destroy(std::string_view label) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Has to come before the window is erased, because the list of its views lives in that record.
    for (auto& v : it->second.webviews) webviews_.erase(v);
    windows_.erase(it);
    std::erase(order_, label);
  }
  send({std::string(label), WindowEventKind::destroyed});
}

std::future<Responder::Answer> SimWindowHost::invoke(std::string_view webview_label, std::string command,
                                                     json::Value args) {
  // The explicit std::nullopt selects the overload with four arguments, which then falls back to
  // the view's current address.
  return invoke(webview_label, std::move(command), std::move(args), std::nullopt);
}

std::future<Responder::Answer> SimWindowHost::invoke(std::string_view webview_label, std::string command,
                                                     json::Value args, std::optional<std::string> url) {
  // Shared, because the reply may be called long after this function has returned and a promise
  // cannot be copied along with the lambda. The reply must be called once: a second call throws
  // from set_value, and if it is dropped uncalled, get() on the future throws.
  auto promise = std::make_shared<std::promise<Responder::Answer>>();
  auto future = promise->get_future();
  PageInvoke call;
  std::function<void(PageInvoke)> sink;
  {
    std::lock_guard lock(mu_);
    auto it = webviews_.find(webview_label);
    // A given address wins over the view's own. An unknown view without one leaves it empty, and
    // the call is still sent, with no window label. Below, an address without a scheme is put
    // under the local origin: index.html becomes local_origin followed by /index.html.
    call.url = url ? *url : it == webviews_.end() ? std::string() : it->second.url;
    if (it != webviews_.end()) call.window_label = it->second.window;
    // A page of the embedded front-end is a document of the local origin, as a real host reports it.
    if (!call.url.empty() && call.url.find("://") == std::string::npos) call.url = std::string(local_origin) + "/" + call.url;
    sink = sink_.invoke;
  }
  call.webview_label = std::string(webview_label);
  call.command = std::move(command);
  call.args = std::move(args);
  call.reply = [promise](Responder::Answer a) { promise->set_value(std::move(a)); };
  if (sink) {
    sink(std::move(call));
  } else {
    // Answers at once, so a test that waits on the future gets an error instead of hanging.
    call.reply(std::unexpected(std::string("no application is attached")));
  }
  return future;
}

}  // namespace morvane::framework
