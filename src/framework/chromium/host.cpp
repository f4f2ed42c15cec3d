/*
 * Runs an application's windows and web views as pages of one Chromium process, keeping its own
 * model of them and steering the pages with protocol commands. Opening a view is a chain of
 * answers: create the target, attach to it, install scripts and interception, then navigate;
 * requests made earlier wait in the view until that is done. Browser events come in on the reader
 * thread, change the model under `mu`, and queue application callbacks that run once the lock is
 * released. Page requests for the local origin are answered from the asset table, and calls from a
 * page reach the application through the sink, with answers going back into the calling document.
 * Shutting down first marks the host as ending, then takes the browser away from other threads
 * before destroying it.
 */
#include "framework/chromium/host.hpp"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "framework/assets.hpp"
#include "framework/chromium/page_script.hpp"

namespace morvane::framework::chromium {

namespace {
constexpr std::string_view target = "morvane_deradez_desktop::shell";
using Answer = std::expected<json::Value, std::string>;
// The smallest page window the host asks the browser for, in each direction.
constexpr int min_page_window = 200;

std::string to_base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: three bytes need four characters, so five are
  // reserved here and the last one is cut off below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Room for the largest result: 8 characters hold at most 6 bytes and get 9 here. The real length
  // comes back in `len`.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // With no end pointer given, libsodium fails unless the whole text was consumed, so trailing
  // rubbish or a line break is an error and not a shorter result. Empty text decodes to an empty
  // string, which is not a failure.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Gives a reference into `v`, or to one shared empty string when `v` is no object or the member is
// absent or not a string. Callers that outlive `v`, or that erase what it refers to, have to copy
// it.
const std::string& str(const json::Value& v, std::string_view key) {
  static const std::string empty;
  auto* f = v.is_object() ? v.find(key) : nullptr;
  return f && f->is_string() ? f->as_string() : empty;
}

// An absent member and one that is not an integer both give nullopt, so an id of 0 stays distinct
// from no id.
std::optional<std::int64_t> integer(const json::Value& v, std::string_view key) {
  auto* f = v.is_object() ? v.find(key) : nullptr;
  if (!f || !f->is_integer()) return std::nullopt;
  return f->kind() == json::Kind::u64 ? static_cast<std::int64_t>(f->as_u64()) : f->as_i64();
}

// The id of a call as the page API writes it, first of all ({"id":<n>,...}), for a call whose
// text as a whole cannot be read.
std::optional<std::uint64_t> leading_call_id(std::string_view text) {
  // The text must match byte for byte, without spaces: {"id":42,"cmd": gives 42, while {"id":42}
  // gives nothing because no comma follows the number.
  constexpr std::string_view head = "{\"id\":";
  if (!text.starts_with(head)) return std::nullopt;
  text.remove_prefix(head.size());
  std::uint64_t id = 0;
  std::size_t digits = 0;
  // Fifteen digits cannot overflow the 64-bit sum and stay below 2^53, so a page's number type
  // holds the id exactly. With a sixteenth digit the loop stops on a digit instead of a comma, and
  // the id is refused.
  while (digits < text.size() && digits < 15 && text[digits] >= '0' && text[digits] <= '9') {
    id = id * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits >= text.size() || text[digits] != ',') return std::nullopt;
  return id;
}

json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (auto& [k, m] : members) v.push(k, m);
  return v;
}

bool is_local(std::string_view url) {
  std::string_view origin = local_origin;
  // The prefix alone is not enough: a longer host name that merely begins with the origin would
  // match too. The origin must be the whole URL or be followed by the start of a path, query or
  // fragment.
  return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/' ||
                                     url[origin.size()] == '?' || url[origin.size()] == '#');
}

// The origin of an http(s) URL ("scheme://host[:port]"), empty for others.
std::string origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", sep + 3);
  return std::string(url.substr(0, end));
}
}  // namespace

// The state behind the host, owned through a shared_ptr so that callbacks waiting in the browser
// can hold weak references: an answer that arrives after the host has gone finds nothing to lock
// and is dropped.
struct ChromiumHost::Impl : std::enable_shared_from_this<Impl> {
  // One page. It enters the maps before the browser has made its target, so `target_id` and
  // `session` start empty and are filled in by target_created and attached.
  struct View {
    std::string label;
    std::string window;
    WebViewDefinition def;
    // Also serves as the id of the page's main frame, since Chromium gives both the same id; the
    // event handlers tell the main frame from iframes by comparing with it.
    std::string target_id;
    std::string session;
    std::string url;
    std::optional<std::int64_t> main_context;  // the main frame's default context
    // False again as soon as the main frame shows a new document, true at that document's load
    // event.
    bool loaded = false;
    bool ready = false;                      // the session is set up
    std::vector<std::function<void()>> waiting;  // requests made before it was
    // A pop-up is announced by two events whose order is not relied on: the page's windowOpen,
    // which leads to a decision, and the browser's targetCreated, which brings the id. Whichever
    // side comes first waits in its queue for the other, so at most one of these two queues holds
    // anything at a time.
    std::deque<NewWindowDecision> popup_decisions;
    std::deque<std::string> undecided_popups;
    std::pair<int, int> viewport;  // the page's size as asked for
  };
  // What the application asked for, not what the browser reports: position, size and visibility
  // change only through calls on the host.
  struct WindowModel {
    WindowDefinition def;
    bool visible = false;
    LogicalPosition position;
    LogicalSize size;
    // In the order they were added. The first one matters: its browser window stands for this
    // window when the browser is visible.
    std::vector<std::string> views;
  };

  // Set before the browser starts and left unchanged after that, so it is read without a lock.
  HostOptions options;
  // Taken under browser_mu (never under mu alone): the host ends it while other threads send.
  std::mutex browser_mu;
  std::shared_ptr<Browser> browser_ptr;
  // Hands out a copy so that the browser stays alive while a caller uses it. Callers should drop
  // the copy soon: loop_ended waits until no copies are left.
  std::shared_ptr<Browser> browser() {
    std::lock_guard lock(browser_mu);
    return browser_ptr;
  }
  // Guards the members below. `send` takes browser_mu while many of its callers hold this lock, so
  // the order is mu first, then browser_mu; taking mu while holding browser_mu could deadlock.
  mutable std::mutex mu;
  HostSink sink;
  AssetTable assets;
  std::optional<std::string> csp;
  // Window labels in the order of creation, which the map, sorted by label, does not keep.
  std::vector<std::string> order;
  std::map<std::string, WindowModel, std::less<>> windows;
  std::map<std::string, View, std::less<>> views;
  std::map<std::string, std::string, std::less<>> sessions;  // session id -> view label
  std::map<std::string, std::string, std::less<>> targets;   // target id -> view label
  // Set once by loop_ended. From then on events and the end of the browser are ignored, so an
  // orderly shutdown does not report its windows as destroyed.
  bool ending = false;

  // ---- helpers (mu held unless said otherwise) ----
  View* view_by_session(std::string_view session) {
    // Null for the browser's own events, which carry no session, and for sessions of iframes and
    // workers, which are not registered. The pointer is good only while mu is held and the view is
    // not erased.
    auto s = sessions.find(session);
    if (s == sessions.end()) return nullptr;
    auto v = views.find(s->second);
    return v == views.end() ? nullptr : &v->second;
  }

  // Runs `fn` once the view's session is set up (at once when it is).
  void when_ready(View& v, std::function<void()> fn) {
    // `fn` runs with mu held in both cases, now or later from set_up, so it must not lock mu
    // itself. A view that is dropped first takes its waiting requests with it, unrun.
    if (v.ready) {
      fn();
    } else {
      v.waiting.push_back(std::move(fn));
    }
  }

  bool send(std::string_view method, json::Value params, std::string_view session = {}, Browser::Reply reply = {}) {
    // May be called with or without mu. The reply does not run inside this call but later on the
    // reader thread, so it can lock mu itself. On false the reply will not run, and a caller that
    // owes somebody a result must give it there.
    auto b = browser();
    return b && b->send(method, std::move(params), session, std::move(reply));
  }

  // Whether the page's viewport is set to its size rather than left to its browser window.
  bool wants_viewport(const View& v) const {
    // With a visible browser, 800 by 600 is left to the browser window, while 800 by 40 is below
    // the minimum in one direction and gets a viewport.
    return options.browser.headless || v.viewport.first < min_page_window || v.viewport.second < min_page_window;
  }

  static json::Value viewport_params(const View& v) {
    // A scale factor of 0 leaves the screen's own factor in force.
    return obj({{"width", v.viewport.first}, {"height", v.viewport.second}, {"deviceScaleFactor", 0}, {"mobile", false}});
  }

  // Gives a set-up view the size in v.viewport: as its viewport, or as its browser window's
  // size when the browser shows it (mu held).
  void resize_view(View& v) {
    if (!v.ready) return;  // set up with the size it has by then
    if (wants_viewport(v)) {
      send("Emulation.setDeviceMetricsOverride", viewport_params(v), v.session);
      return;
    }
    // The view may have been below the minimum before; an override left in place would keep the
    // page at its old size whatever its browser window does.
    send("Emulation.clearDeviceMetricsOverride", json::Value::object(), v.session);
    std::weak_ptr<Impl> weak = weak_from_this();
    json::Value bounds = obj({{"width", v.viewport.first}, {"height", v.viewport.second}});
    // Bounds are set by the browser's window id, which has to be asked for first. The answer comes
    // later and without mu, so it works on a copied size and does not touch the view.
    send("Browser.getWindowForTarget", obj({{"targetId", v.target_id}}), {}, [weak, bounds](base::Result<json::Value> r) {
      auto self = weak.lock();
      if (!self || !r) return;
      if (auto id = integer(*r, "windowId")) self->send("Browser.setWindowBounds", obj({{"windowId", *id}, {"bounds", bounds}}));
    });
  }

  // ---- views ----
  void open_view(const std::string& window_label, const WebViewDefinition& def) {
    // Needs mu held and an existing window, whose entry is used unchecked. It returns as soon as
    // the first command is sent; the rest follows in target_created, attached and set_up, each
    // started by the browser's answer to the step before.
    View v;
    v.label = def.label;
    v.window = window_label;
    v.def = def;
    v.url = page_url(def.url);
    views.emplace(def.label, std::move(v));
    windows.find(window_label)->second.views.push_back(def.label);
    int w = options.default_width, h = options.default_height;
    if (def.size) {
      w = static_cast<int>(def.size->width);
      h = static_cast<int>(def.size->height);
    } else if (auto win = windows.find(window_label); win != windows.end()) {
      w = static_cast<int>(win->second.def.width);
      h = static_cast<int>(win->second.def.height);
    }
    views.find(def.label)->second.viewport = {w, h};
    std::weak_ptr<Impl> weak = weak_from_this();
    std::string label = def.label;
    // The size asked for is the page's own (a window's inner size). The browser window around it
    // is larger by its frame, and one of a few dozen pixels' height stops painting after its
    // first frame (a picture of it then never comes): such a page gets a window of a workable
    // size and its own size as the viewport, as every headless page does.
    send("Target.createTarget",
         obj({{"url", "about:blank"},
              {"width", std::max(w, min_page_window)},
              {"height", std::max(h, min_page_window)},
              {"newWindow", true}}),
         {},
         [weak, label](base::Result<json::Value> r) {
           if (auto self = weak.lock()) self->target_created(label, std::move(r));
         });
  }

  // Runs on the reader thread as the answer to Target.createTarget. The view may have been closed
  // since then, so it is looked up again by its label.
  void target_created(const std::string& label, base::Result<json::Value> r) {
    std::lock_guard lock(mu);
    auto it = views.find(label);
    if (!r) {
      log::warn(target, "creating the page of web view {} failed: {}", label, r.error().full());
      return;
    }
    std::string id = str(*r, "targetId");
    if (it == views.end()) {  // closed meanwhile
      // drop_window had no target id to close at that time, so the page is closed here; otherwise
      // it would stay open with no view owning it.
      send("Target.closeTarget", obj({{"targetId", id}}));
      return;
    }
    it->second.target_id = id;
    // Registered before attaching, because the attachedToTarget event for this page must find it
    // here. Otherwise the handler would take it for a foreign frame and let it run at once.
    targets[id] = label;
    std::weak_ptr<Impl> weak = weak_from_this();
    // A flat session shares the one connection, with the session id beside each message, which is
    // how on_event learns whose event it has.
    send("Target.attachToTarget", obj({{"targetId", id}, {"flatten", true}}), {},
         [weak, label](base::Result<json::Value> r) {
           if (auto self = weak.lock()) self->attached(label, std::move(r));
         });
  }

  void attached(const std::string& label, base::Result<json::Value> r) {
    {
      std::lock_guard lock(mu);
      auto it = views.find(label);
      if (!r || it == views.end()) {
        if (!r) log::warn(target, "attaching to the page of web view {} failed: {}", label, r.error().full());
        return;
      }
      View& v = it->second;
      v.session = str(*r, "sessionId");
      // From here on events of this session find their view.
      sessions[v.session] = label;
      const std::string& s = v.session;
      // The scripts, the binding and the interception are in place (every one answered) before
      // the view's first document starts.
      auto left = std::make_shared<int>(0);
      std::weak_ptr<Impl> weak = weak_from_this();
      // Sends one set-up command and counts it. A step that fails is logged and still counts as
      // answered, so the view opens even without it; the last answer, in whatever order they come,
      // calls set_up.
      auto step = [&](std::string_view method, json::Value params) {
        ++*left;
        send(method, std::move(params), s, [weak, label, left](base::Result<json::Value> r) {
          if (!r) log::warn(target, "setting up web view {} failed: {}", label, r.error().full());
          if (--*left == 0)
            if (auto self = weak.lock()) self->set_up(label);
        });
      };
      step("Page.enable", json::Value::object());
      if (wants_viewport(v)) step("Emulation.setDeviceMetricsOverride", viewport_params(v));
      step("Runtime.enable", json::Value::object());
      step("Page.addScriptToEvaluateOnNewDocument", obj({{"source", framework_script(v.window, v.label)}}));
      if (v.def.initialization_script)
        step("Page.addScriptToEvaluateOnNewDocument", obj({{"source", top_level_only(*v.def.initialization_script)}}));
      step("Runtime.addBinding", obj({{"name", std::string(binding_name)}}));
      // Two kinds of request are paused: everything on the local origin, which has no server and
      // is answered from the asset table, and documents of any URL, so that on_navigation can
      // refuse them. Other resources from elsewhere load without a stop here.
      json::Value patterns = json::Value::array();
      patterns.push_back(obj({{"urlPattern", std::string(local_origin) + "/*"}, {"requestStage", "Request"}}));
      patterns.push_back(obj({{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}));
      step("Fetch.enable", obj({{"patterns", patterns}}));
      // Iframes with a process of their own and workers attach by themselves and start paused; the
      // attachedToTarget handler must resume them, or they would hang.
      step("Target.setAutoAttach", obj({{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}));
    }
  }

  void set_up(const std::string& label) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mu);
      auto it = views.find(label);
      if (it == views.end()) return;
      View& v = it->second;
      // The first navigation goes out ahead of the waiting requests, so a script queued early is
      // not sent to the blank page before it, and a queued navigation comes after the initial one
      // and replaces it.
      send("Page.navigate", obj({{"url", v.url}}), v.session);
      v.ready = true;
      // Calls to show, hide or move the window had no effect in the browser while its first view
      // had no target. The model kept them, and they are applied now.
      if (auto w = windows.find(v.window); w != windows.end() && w->second.views.front() == label) apply_bounds(w->second);
      waiting.swap(v.waiting);
      for (auto& fn : waiting) fn();
    }
  }

  // A visible browser shows a window as the browser window of its first view (mu held).
  void apply_bounds(const WindowModel& w) {
    // Only a visible browser has windows to arrange. Without a first view that has a target there
    // is nothing to address yet, and set_up calls this again later.
    if (options.browser.headless || w.views.empty()) return;
    auto v = views.find(w.views.front());
    if (v == views.end() || v->second.target_id.empty()) return;
    json::Value bounds = json::Value::object();
    if (w.visible) {
      bounds.push("left", static_cast<int>(w.position.x));
      bounds.push("top", static_cast<int>(w.position.y));
      bounds.push("width", static_cast<int>(w.size.width));
      bounds.push("height", static_cast<int>(w.size.height));
    } else {
      bounds.push("windowState", "minimized");
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // The wanted bounds and visibility are copied into the reply, which runs later without mu,
    // when the model may have changed or the window may be gone.
    send("Browser.getWindowForTarget", obj({{"targetId", v->second.target_id}}), {},
         [weak, bounds, visible = w.visible](base::Result<json::Value> r) {
           auto self = weak.lock();
           if (!self || !r) return;
           auto id = integer(*r, "windowId");
           if (!id) return;
           // A minimised window takes no bounds: restore it first.
           if (visible)
             self->send("Browser.setWindowBounds", obj({{"windowId", *id}, {"bounds", obj({{"windowState", "normal"}})}}));
           self->send("Browser.setWindowBounds", obj({{"windowId", *id}, {"bounds", bounds}}));
         });
  }

  // ---- browser events (reader thread, mu not held) ----
  void on_event(const std::string& method, const json::Value& p, const std::string& session) {
    // Application code must not run under mu: a handler that calls back into the host would lock
    // it a second time. `handle` therefore only queues such calls, and they run below in the order
    // they were queued.
    std::vector<std::function<void()>> after;  // sink calls and decisions, run without the lock
    {
      std::lock_guard lock(mu);
      if (ending) return;
      handle(method, p, session, after);
    }
    for (auto& fn : after) base::catch_panics(fn);
  }

  // Runs with mu held. Events of the browser itself come first, then those that belong to the
  // session of a known view; names that match none are ignored.
  void handle(const std::string& method, const json::Value& p, const std::string& session,
              std::vector<std::function<void()>>& after) {
    if (method == "Target.attachedToTarget") {
      auto* info = p.find("targetInfo");
      if (info && targets.contains(str(*info, "targetId"))) return;  // a view of ours: set up first
      // A frame of its own (a cross-origin iframe) or a worker of a view: no binding, no scripts.
      std::string child = str(p, "sessionId");
      if (info) log::debug(target, "refusing the bridge to a {} of another origin", str(*info, "type"));
      // It was attached in a paused state and would never run without this. Its session is not
      // registered, so its later events find no view and are dropped.
      send("Runtime.runIfWaitingForDebugger", json::Value::object(), child);
      return;
    }
    if (method == "Target.targetCreated") {
      auto* info = p.find("targetInfo");
      if (!info) return;
      auto opener = targets.find(str(*info, "openerId"));
      std::string id = str(*info, "targetId");
      // Pages the host made itself have no opener among the views, and ones already registered are
      // not pop-ups. Workers and frames are excluded by their type.
      if (opener == targets.end() || targets.contains(id) || str(*info, "type") != "page") return;
      auto v = views.find(opener->second);
      if (v == views.end()) return;
      if (!v->second.popup_decisions.empty()) {
        auto d = v->second.popup_decisions.front();
        v->second.popup_decisions.pop_front();
        // An allowed pop-up is simply left open. It does not become a view, so it gets neither the
        // scripts nor the binding.
        if (d == NewWindowDecision::deny) send("Target.closeTarget", obj({{"targetId", id}}));
      } else {
        v->second.undecided_popups.push_back(id);
      }
      return;
    }
    if (method == "Target.targetDestroyed" || method == "Target.targetCrashed") {
      auto t = targets.find(str(p, "targetId"));
      // A page closed by drop_window has left `targets` already, so its late targetDestroyed event
      // stops here and the window is not reported as destroyed twice.
      if (t == targets.end()) return;
      // Copied, because drop_view erases the map entry that `t` points to.
      std::string label = t->second;
      if (method == "Target.targetCrashed") log::warn(target, "the page of web view {} crashed", label);
      drop_view(label, after);
      return;
    }
    if (method == "Target.detachedFromTarget") return;

    View* v = view_by_session(session);
    if (!v) return;
    if (method == "Runtime.executionContextCreated") {
      auto* ctx = p.find("context");
      auto* aux = ctx ? ctx->find("auxData") : nullptr;
      if (!aux) return;
      auto* is_default = aux->find("isDefault");
      // Only the page's own script world in the main frame counts. Iframes of the same process and
      // isolated worlds announce contexts on this session too, and their ids must not be taken for
      // the top-level document's.
      if (is_default && is_default->is_bool() && is_default->as_bool() && str(*aux, "frameId") == v->target_id)
        v->main_context = integer(*ctx, "id");
      return;
    }
    if (method == "Runtime.executionContextDestroyed") {
      // Compared by id, so that the end of an iframe's context, or of an older document's, does
      // not clear the current one.
      if (v->main_context && integer(p, "executionContextId") == v->main_context) v->main_context.reset();
      return;
    }
    if (method == "Runtime.executionContextsCleared") {
      v->main_context.reset();
      return;
    }
    if (method == "Page.frameNavigated") {
      auto* frame = p.find("frame");
      // A frame with a parent is an iframe, whose navigation does not change the view's URL.
      if (!frame || frame->find("parentId") || str(*frame, "id") != v->target_id) return;
      v->url = str(*frame, "url");
      v->loaded = false;
      // The protocol reports the fragment apart from the URL: index.html with the fragment #a is
      // put together again as index.html#a.
      if (auto* f = frame->find("urlFragment"); f && f->is_string()) v->url += f->as_string();
      grant_permissions(*v);
      report_load(*v, PageLoadKind::started, after);
      return;
    }
    if (method == "Page.navigatedWithinDocument") {
      // A fragment change or a history entry keeps the same document, so `loaded`, the permissions
      // and the load reports are left as they are.
      if (str(p, "frameId") == v->target_id) v->url = str(p, "url");
      return;
    }
    if (method == "Page.loadEventFired") {
      v->loaded = true;
      report_load(*v, PageLoadKind::finished, after);
      return;
    }
    if (method == "Page.windowOpen") {
      // Copied with the URL and the label, because the view may be gone by the time the decision
      // runs. A view without a handler denies its pop-ups.
      auto decide = v->def.on_new_window;
      std::string url = str(p, "url");
      std::string label = v->label;
      std::weak_ptr<Impl> weak = weak_from_this();
      after.push_back([weak, decide, url, label] {
        NewWindowDecision d = decide ? decide(url) : NewWindowDecision::deny;
        if (auto self = weak.lock()) self->popup_decided(label, d);
      });
      return;
    }
    if (method == "Fetch.requestPaused") {
      request_paused(*v, p, after);
      return;
    }
    if (method == "Runtime.bindingCalled") {
      binding_called(*v, p, after);
      return;
    }
  }

  void popup_decided(const std::string& label, NewWindowDecision d) {
    // Called without mu, after the application has decided. A pop-up whose target is known already
    // is settled here; otherwise the decision waits for the targetCreated event.
    std::lock_guard lock(mu);
    auto v = views.find(label);
    if (v == views.end()) return;
    if (!v->second.undecided_popups.empty()) {
      std::string id = v->second.undecided_popups.front();
      v->second.undecided_popups.pop_front();
      if (d == NewWindowDecision::deny) send("Target.closeTarget", obj({{"targetId", id}}));
    } else {
      v->second.popup_decisions.push_back(d);
    }
  }

  void grant_permissions(View& v) {
    // Runs with mu held, and so does the handler it calls: a permission handler must not call into
    // the host, or it would wait for a lock its own thread holds.
    if (!v.def.on_permission_request) return;
    std::string origin = origin_of(v.url);
    if (origin.empty()) return;
    struct Kind {
      PermissionKind kind;
      const char* name;
    };
    static constexpr Kind kinds[] = {{PermissionKind::microphone, "audioCapture"},
                                     {PermissionKind::camera, "videoCapture"},
                                     {PermissionKind::notifications, "notifications"},
                                     {PermissionKind::clipboard, "clipboardReadWrite"}};
    json::Value granted = json::Value::array();
    // Answered here on the reader thread: the handler is a plain function of the origin.
    for (auto& k : kinds)
      if (v.def.on_permission_request(origin, k.kind) == PermissionDecision::allow) granted.push_back(k.name);
    if (!granted.as_array().empty()) send("Browser.grantPermissions", obj({{"origin", origin}, {"permissions", granted}}));
  }

  void report_load(const View& v, PageLoadKind kind, std::vector<std::function<void()>>& after) {
    auto report = sink.page_load;
    if (!report) return;
    // The load is copied now, so the report tells the label and URL of this moment even if the
    // view has moved on or gone by the time it runs.
    after.push_back([report, load = PageLoad{v.label, v.url, kind}] { report(load); });
  }

  void request_paused(View& v, const json::Value& p, std::vector<std::function<void()>>& after) {
    // A paused request stays paused until it is answered by its id, so each way through
    // answer_request ends in one command for it.
    std::string id = str(p, "requestId");
    auto* req = p.find("request");
    std::string url = req ? str(*req, "url") : std::string();
    bool main_document = str(p, "resourceType") == "Document" && str(p, "frameId") == v.target_id;
    // Only the page's own document is put to the application. Documents of iframes are paused by
    // the same pattern but go ahead without being asked about.
    auto decide = main_document ? v.def.on_navigation : NavigationHandler{};
    std::weak_ptr<Impl> weak = weak_from_this();
    std::string session = v.session;
    // The decision runs without the lock: it is the application's code.
    after.push_back([weak, decide, url, id, session] {
      bool go = !decide || decide(url);
      if (auto self = weak.lock()) self->answer_request(session, id, url, go);
    });
  }

  void answer_request(const std::string& session, const std::string& id, const std::string& url, bool go) {
    // Refusal comes first, so that a local URL can be refused as well. What remains is passed to
    // the network when it is not local, and answered from the table when it is.
    if (!go) {
      send("Fetch.failRequest", obj({{"requestId", id}, {"errorReason", "Aborted"}}), session);
      return;
    }
    if (!is_local(url)) {
      send("Fetch.continueRequest", obj({{"requestId", id}}), session);
      return;
    }
    // The origin is cut off and the rest handed over as it stands: "/app.js?v=1" keeps its query,
    // which serve_asset ignores.
    std::string path = url.substr(std::string_view(local_origin).size());
    AssetResponse r;
    {
      // set_assets may replace the table on another thread. The response is built under the lock
      // as a copy of its own, and the encoding and sending happen without it.
      std::lock_guard lock(mu);
      r = serve_asset(assets, csp, path);
    }
    json::Value headers = json::Value::array();
    for (auto& [name, value] : r.headers) headers.push_back(obj({{"name", name}, {"value", value}}));
    send("Fetch.fulfillRequest",
                  obj({{"requestId", id}, {"responseCode", r.status}, {"responseHeaders", headers},
                       {"body", to_base64(r.body)}}),
                  session);
  }

  void binding_called(View& v, const json::Value& p, std::vector<std::function<void()>>& after) {
    if (str(p, "name") != binding_name) return;
    auto ctx = integer(p, "executionContextId");
    // The browser offers the binding to iframes as well. A call counts only if it comes from the
    // recorded context of the top-level document; between two documents none is recorded, and
    // calls are refused.
    if (!ctx || !v.main_context || *ctx != *v.main_context) {
      log::warn(target, "refused a call from a frame or context of web view {} that is not its top-level document",
                v.label);
      return;
    }
    const std::string& payload = str(p, "payload");
    auto msg = json::parse(payload);
    auto* id = msg && msg->is_object() ? msg->find("id") : nullptr;
    if (!id || !id->is_integer()) {
      log::warn(target, "refused an unreadable call from web view {}", v.label);
      // Left unanswered, the page's promise would wait for ever.
      if (auto leading = leading_call_id(payload)) {
        std::string why = msg ? std::string("the call has no id") : fmt::format("{}", msg.error().message());
        std::weak_ptr<Impl> weak = weak_from_this();
        after.push_back([weak, session = v.session, context = *ctx, call = *leading, why = std::move(why)] {
          if (auto self = weak.lock()) {
            self->reply(session, context, call, Answer(std::unexpected("the call could not be read: " + why)));
          }
        });
      }
      return;
    }
    std::uint64_t call_id = id->kind() == json::Kind::u64 ? id->as_u64() : 0;
    auto* cmd = msg->find("cmd");
    auto* args = msg->find("args");
    std::weak_ptr<Impl> weak = weak_from_this();
    std::string session = v.session;
    std::int64_t context = *ctx;
    PageInvoke call;
    call.webview_label = v.label;
    call.window_label = v.window;
    call.url = v.url;  // the browser's word, never the page's
    // A command that is absent or not a string becomes an empty name and still goes to the
    // application, which then answers it. Absent arguments become an empty object.
    call.command = cmd && cmd->is_string() ? cmd->as_string() : std::string();
    call.args = args ? std::move(*args) : json::Value::object();
    // The reply may be called at any later time and from any thread, with mu free or held. It
    // keeps ids and not the view, so it stays usable after the view is closed.
    call.reply = [weak, session, context, call_id](Answer a) {
      if (auto self = weak.lock()) self->reply(session, context, call_id, a);
    };
    // Copied under mu, so a later attach does not affect a call that is already on its way.
    auto invoke = sink.invoke;
    if (!invoke) {
      // Answered with an error so that the page's promise is rejected and does not wait.
      after.push_back([call = std::move(call)] { call.reply(std::unexpected(std::string("no application is attached"))); });
      return;
    }
    after.push_back([invoke, call = std::move(call)]() mutable { invoke(std::move(call)); });
  }

  void reply(const std::string& session, std::int64_t context, std::uint64_t id, const Answer& a) {
    // Called in the calling document's context: a document that has gone gets nothing. One
    // unchanging function text lets the page compile it once; the values travel as protocol data.
    json::Value args = json::Value::array();
    // Number, success flag, and then the value or the error text: a refused call 7 arrives in the
    // page as 7, false and the message.
    args.push_back(obj({{"value", id}}));
    args.push_back(obj({{"value", a.has_value()}}));
    args.push_back(obj({{"value", a ? *a : json::Value(a.error())}}));
    send("Runtime.callFunctionOn",
         obj({{"functionDeclaration", "function (i, o, v) { window.__MORVANE_IPC__.reply(i, o, v); }"},
              {"executionContextId", context},
              {"arguments", std::move(args)}}),
         session);
  }

  // Removes a view whose page has ended already, so no close command is sent. A window that loses
  // its last view this way goes with it.
  void drop_view(const std::string& label, std::vector<std::function<void()>>& after) {
    auto it = views.find(label);
    if (it == views.end()) return;
    sessions.erase(it->second.session);
    targets.erase(it->second.target_id);
    // Copied before the view that holds it is erased, since the label is still needed to find the
    // window.
    std::string window = it->second.window;
    views.erase(it);
    auto w = windows.find(window);
    if (w == windows.end()) return;
    std::erase(w->second.views, label);
    if (w->second.views.empty()) drop_window(window, after);
  }

  void drop_window(const std::string& label, std::vector<std::function<void()>>& after) {
    auto w = windows.find(label);
    if (w == windows.end()) return;
    // Erases from the maps directly and not through drop_view, which would shorten the very list
    // this loop walks through and call back into this function for the last view.
    for (auto& v : w->second.views) {
      auto it = views.find(v);
      if (it == views.end()) continue;
      sessions.erase(it->second.session);
      targets.erase(it->second.target_id);
      // A view still waiting for its target has no id yet; target_created closes the page when the
      // answer comes.
      if (!it->second.target_id.empty())
        send("Target.closeTarget", obj({{"targetId", it->second.target_id}}));
      views.erase(it);
    }
    windows.erase(w);
    std::erase(order, label);
    auto report = sink.window_event;
    // Queued and not called, because mu is held here. Each caller runs `after` once it has
    // released the lock.
    if (report) after.push_back([report, label] { report(WindowEvent{label, WindowEventKind::destroyed}); });
  }

  void browser_gone() {
    std::vector<std::function<void()>> after;
    {
      std::lock_guard lock(mu);
      if (ending) return;
      log::warn(target, "the browser has ended; its windows are gone");
      // A copy, because drop_window erases from `order` while this loop runs.
      auto labels = order;
      for (auto& l : labels) drop_window(l, after);
    }
    for (auto& fn : after) base::catch_panics(fn);
  }
};

// ---- the host ---------------------------------------------------------------------------------
base::Result<std::shared_ptr<ChromiumHost>> ChromiumHost::start(HostOptions options) {
  // Only a negative result is a failure; libsodium returns 1 when it was initialised before, which
  // is fine for a second host.
  if (sodium_init() < 0) return base::fail("initialising libsodium failed");
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  // The browser belongs to Impl and keeps these handlers. Strong references in them would form a
  // ring, and neither object would ever be freed.
  std::weak_ptr<Impl> weak = impl;
  Browser::Handlers handlers;
  handlers.event = [weak](const std::string& method, const json::Value& params, const std::string& session) {
    if (auto self = weak.lock()) self->on_event(method, params, session);
  };
  handlers.gone = [weak] {
    if (auto self = weak.lock()) self->browser_gone();
  };
  auto browser = Browser::launch(options.browser, std::move(handlers));
  if (!browser) return base::fail(std::move(browser).error().context("starting the web-view browser"));
  impl->browser_ptr = std::shared_ptr<Browser>(std::move(*browser));
  // Asks for the events about targets being created, destroyed and crashing, on which the handling
  // of pop-ups and closed pages rests.
  impl->send("Target.setDiscoverTargets", obj({{"discover", true}}));
  return std::shared_ptr<ChromiumHost>(new ChromiumHost(impl));
}

// Does nothing more when loop_ended was called before, since the browser pointer is empty by then.
ChromiumHost::~ChromiumHost() { loop_ended(); }

void ChromiumHost::loop_ended() {
  {
    std::lock_guard lock(impl_->mu);
    // The lock is released again before the browser is destroyed: its destructor joins the reader
    // thread, which may be waiting for mu to handle an event.
    impl_->ending = true;
  }
  std::shared_ptr<Browser> browser;
  {
    std::lock_guard lock(impl_->browser_mu);
    // After the swap `browser()` gives null, so new sends fail at once and only copies taken
    // earlier have to be waited for.
    browser.swap(impl_->browser_ptr);
  }
  if (!browser) return;
  // Ended here, never on its own reader thread: wait until no other thread holds it for a send.
  while (browser.use_count() > 1) std::this_thread::yield();
  browser.reset();
}

void ChromiumHost::attach(HostSink sink) {
  std::lock_guard lock(impl_->mu);
  impl_->sink = std::move(sink);
}

void ChromiumHost::set_assets(const AssetTable& assets, const std::optional<std::string>& csp) {
  std::lock_guard lock(impl_->mu);
  // Requests answered from now on use the new table and policy; documents already loaded keep what
  // they were given.
  impl_->assets = assets;
  impl_->csp = csp;
}

void ChromiumHost::set_default_icon(const Image&) {}

base::Status ChromiumHost::create_window(const WindowDefinition& def) {
  // Taken before mu and held to the end of the function, so the browser cannot be destroyed
  // between the check and the commands of open_view.
  auto browser = impl_->browser();
  std::lock_guard lock(impl_->mu);
  if (!browser || !browser->alive()) return base::fail("the browser has ended");
  if (impl_->windows.contains(def.label)) return base::failf("a window with the label `{}` already exists", def.label);
  Impl::WindowModel w;
  w.def = def;
  w.visible = def.visible;
  w.position = {def.x.value_or(0), def.y.value_or(0)};
  w.size = {def.width, def.height};
  impl_->windows.emplace(def.label, std::move(w));
  impl_->order.push_back(def.label);
  // A window without a URL starts with no view and gets its pages through add_webview. Otherwise
  // its one view carries the window's own label. Success means that the window is in the model; a
  // page that fails to open later is only logged.
  if (!def.url.empty()) {
    WebViewDefinition v;
    v.label = def.label;
    v.url = def.url;
    impl_->open_view(def.label, v);
  }
  return {};
}

base::Status ChromiumHost::add_webview(std::string_view window_label, const WebViewDefinition& def) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->windows.contains(window_label)) return base::failf("window not found: {}", window_label);
  if (impl_->views.contains(def.label)) return base::failf("a web view with the label `{}` already exists", def.label);
  impl_->open_view(std::string(window_label), def);
  return {};
}

base::Status ChromiumHost::close_window(std::string_view label) {
  // The destroyed event is reported on the caller's thread before this returns, but after mu is
  // released, so its handler may use the host.
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->windows.contains(label)) return base::failf("window not found: {}", label);
    impl_->drop_window(std::string(label), after);
  }
  for (auto& fn : after) base::catch_panics(fn);
  return {};
}

namespace {
template <class Fn>
base::Status on_window(ChromiumHost::Impl& impl, std::string_view label, Fn fn) {
  // Changes the model through `fn` and then brings the browser window in line with it. `fn` runs
  // with mu held and must not call host methods that take it.
  std::lock_guard lock(impl.mu);
  auto it = impl.windows.find(label);
  if (it == impl.windows.end()) return base::failf("window not found: {}", label);
  fn(it->second);
  impl.apply_bounds(it->second);
  return {};
}
}  // namespace

base::Status ChromiumHost::show(std::string_view label) {
  return on_window(*impl_, label, [](Impl::WindowModel& w) { w.visible = true; });
}
base::Status ChromiumHost::hide(std::string_view label) {
  return on_window(*impl_, label, [](Impl::WindowModel& w) { w.visible = false; });
}
base::Status ChromiumHost::set_focus(std::string_view label) {
  return on_window(*impl_, label, [this](Impl::WindowModel& w) {
    // Without a visible browser, or before the first view has its target, there is nothing to
    // activate, and the call still succeeds.
    if (impl_->options.browser.headless || w.views.empty()) return;
    auto v = impl_->views.find(w.views.front());
    if (v != impl_->views.end() && !v->second.target_id.empty())
      impl_->send("Target.activateTarget", obj({{"targetId", v->second.target_id}}));
  });
}
base::Status ChromiumHost::unminimize(std::string_view label) {
  // The model itself does not change. For a visible window apply_bounds sends the state "normal"
  // and the stored bounds, which is what restores it.
  return on_window(*impl_, label, [](Impl::WindowModel&) {});
}
base::Status ChromiumHost::maximize(std::string_view label) {
  return on_window(*impl_, label, [](Impl::WindowModel&) {});
}
base::Status ChromiumHost::set_position(std::string_view label, LogicalPosition position) {
  return on_window(*impl_, label, [&](Impl::WindowModel& w) { w.position = position; });
}
base::Status ChromiumHost::set_size(std::string_view label, LogicalSize size) {
  std::function<void(WindowEvent)> report;
  auto st = on_window(*impl_, label, [&](Impl::WindowModel& w) {
    // Copied under mu but called after on_window has released it, so the resize handler may call
    // the host.
    report = impl_->sink.window_event;
    w.size = size;
    // The views defined without a size keep filling the window.
    for (const auto& view : w.views) {
      auto v = impl_->views.find(view);
      if (v == impl_->views.end() || v->second.def.size) continue;
      // Stored even for a view that is not set up yet, since `attached` reads it when it installs
      // the viewport.
      v->second.viewport = {static_cast<int>(size.width), static_cast<int>(size.height)};
      // A first view left to its browser window is resized by apply_bounds right after this. At
      // 1000 by 700 in a visible browser it is therefore skipped here, while at 1000 by 50 it
      // needs a viewport and is resized here too.
      if (v->second.label != w.views.front() || impl_->wants_viewport(v->second)) impl_->resize_view(v->second);
    }
  });
  // As a desktop reports a window that changed its size, whoever asked for it.
  if (st && report) report({std::string(label), WindowEventKind::resized});
  return st;
}

base::Result<LogicalSize> ChromiumHost::inner_size(std::string_view label) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return base::failf("window not found: {}", label);
  // The size last asked for, answered from the model without asking the browser.
  return it->second.size;
}
base::Status ChromiumHost::set_ignore_cursor_events(std::string_view label, bool) {
  return on_window(*impl_, label, [](Impl::WindowModel&) {});
}

base::Result<Monitor> ChromiumHost::current_monitor(std::string_view label) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->windows.contains(label)) return base::failf("window not found: {}", label);
  return Monitor{0, 0, 1920, 1080, 1.0};
}

base::Result<bool> ChromiumHost::is_visible(std::string_view label) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return base::failf("window not found: {}", label);
  return it->second.visible;
}

namespace {
// Runs `fn(view)` once the view is set up; fails when there is no such view.
template <class Fn>
base::Status on_view_locked(ChromiumHost::Impl& impl, std::string_view label, Fn fn) {
  // The caller holds mu. Success means that the request was sent or queued, not that it has taken
  // effect.
  auto it = impl.views.find(label);
  if (it == impl.views.end()) return base::failf("web view not found: {}", label);
  std::weak_ptr<ChromiumHost::Impl> weak = impl.weak_from_this();
  std::string l(label);
  // The closure keeps the label and looks the view up again, because a reference taken now could
  // dangle by the time a queued request runs.
  impl.when_ready(it->second, [weak, l, fn] {
    auto self = weak.lock();
    if (!self) return;
    auto v = self->views.find(l);  // mu is held by every caller of a waiting request
    if (v != self->views.end()) fn(*self, v->second);
  });
  return {};
}

template <class Fn>
base::Status on_view(ChromiumHost::Impl& impl, std::string_view label, Fn fn) {
  std::lock_guard lock(impl.mu);
  return on_view_locked(impl, label, std::move(fn));
}
}  // namespace

base::Status ChromiumHost::eval(std::string_view webview_label, std::string_view script) {
  return on_view(*impl_, webview_label, [script = std::string(script)](Impl& impl, Impl::View& v) {
    // No reply is asked for, so an error thrown by the script goes unnoticed here; `evaluate` is
    // the variant that reports it.
    impl.send("Runtime.evaluate", obj({{"expression", script}}), v.session);
  });
}

base::Status ChromiumHost::navigate(std::string_view webview_label, std::string_view url) {
  return on_view(*impl_, webview_label, [url = page_url(url)](Impl& impl, Impl::View& v) {
    // The URL in the model does not change yet. It follows once the browser reports that the main
    // frame has navigated.
    impl.send("Page.navigate", obj({{"url", url}}), v.session);
  });
}

base::Status ChromiumHost::reload(std::string_view webview_label) {
  return on_view(*impl_, webview_label, [](Impl& impl, Impl::View& v) {
    impl.send("Page.reload", json::Value::object(), v.session);
  });
}

base::Status ChromiumHost::set_webview_bounds(std::string_view webview_label, LogicalPosition, LogicalSize size) {
  // A view is a page of its own: only its size can be set; it always starts at its window's corner.
  std::lock_guard lock(impl_->mu);
  auto it = impl_->views.find(webview_label);
  if (it == impl_->views.end()) return base::failf("web view not found: {}", webview_label);
  // Gives the view a size of its own, so later calls of set_size on its window leave it alone.
  it->second.def.size = size;
  it->second.viewport = {static_cast<int>(size.width), static_cast<int>(size.height)};
  impl_->resize_view(it->second);
  return {};
}

base::Result<bool> ChromiumHost::set_permission_handler(std::string_view webview_label, PermissionHandler handler) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->views.find(webview_label);
  if (it == impl_->views.end()) return base::failf("web view not found: {}", webview_label);
  it->second.def.on_permission_request = std::move(handler);
  // Decided per document: the one loaded now, and each later one.
  if (it->second.ready) impl_->grant_permissions(it->second);
  return true;
}

base::Status ChromiumHost::set_webview_focus(std::string_view webview_label) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->views.find(webview_label);
  if (it == impl_->views.end()) return base::failf("web view not found: {}", webview_label);
  auto w = impl_->windows.find(it->second.window);
  if (w == impl_->windows.end()) return base::failf("window not found: {}", it->second.window);
  // The pages of one window share its focus: the chosen one has it, the others lose it.
  for (const auto& label : w->second.views) {
    const bool chosen = label == webview_label;
    (void)on_view_locked(*impl_, label, [chosen](Impl& impl, Impl::View& v) {
      if (chosen) impl.send("Page.bringToFront", json::Value::object(), v.session);
      // Chromium normally gives focus to one page at a time, so the focus is emulated: on for the
      // chosen page and off for its neighbours, which then see themselves as unfocused.
      impl.send("Emulation.setFocusEmulationEnabled", obj({{"enabled", chosen}}), v.session);
    });
  }
  return {};
}

base::Result<std::string> ChromiumHost::url(std::string_view webview_label) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->views.find(webview_label);
  if (it == impl_->views.end()) return base::failf("web view not found: {}", webview_label);
  // The address last reported for the main frame, or the defined one until the first navigation is
  // reported.
  return it->second.url;
}

base::Status ChromiumHost::deliver_event(std::string_view webview_label, std::string_view event,
                                         const json::Value& payload) {
  json::Value args = json::Value::array();
  args.push_back(obj({{"value", std::string(event)}}));
  args.push_back(obj({{"value", payload}}));
  std::lock_guard lock(impl_->mu);
  auto it = impl_->views.find(webview_label);
  if (it == impl_->views.end()) return base::failf("web view not found: {}", webview_label);
  auto& v = it->second;
  // Only the current document's listeners registered: no document, nobody to tell.
  if (!v.ready || !v.main_context) return {};
  impl_->send("Runtime.callFunctionOn",
              obj({{"functionDeclaration", "function (n, p) { window.__MORVANE_IPC__.event(n, p); }"},
                   {"executionContextId", *v.main_context},
                   {"arguments", std::move(args)}}),
              v.session);
  return {};
}

std::vector<std::string> ChromiumHost::window_labels() {
  std::lock_guard lock(impl_->mu);
  return impl_->order;
}

std::vector<std::string> ChromiumHost::webview_labels(std::string_view window_label) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->windows.find(window_label);
  if (it == impl_->windows.end()) return {};
  return it->second.views;
}

std::optional<std::string> ChromiumHost::window_of(std::string_view webview_label) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->views.find(webview_label);
  if (it == impl_->views.end()) return std::nullopt;
  return it->second.window;
}

std::future<base::Result<json::Value>> ChromiumHost::evaluate(std::string_view webview_label, std::string expression) {
  // Shared because the closures below are stored in std::function, which must be copyable, and a
  // promise can only be moved. The answer is delivered on the reader thread, so waiting for the
  // future inside a callback that runs there would never end.
  auto promise = std::make_shared<std::promise<base::Result<json::Value>>>();
  auto future = promise->get_future();
  auto st = on_view(*impl_, webview_label, [promise, expression](Impl& impl, Impl::View& v) {
    bool sent = impl.send("Runtime.evaluate",
              obj({{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}), v.session,
              [promise](base::Result<json::Value> r) {
                if (!r) return promise->set_value(base::fail(r.error()));
                if (auto* ex = r->find("exceptionDetails")) {
                  auto* e = ex->find("exception");
                  // An Error object brings a description. A thrown plain value may have none, and
                  // the general text is used in its place.
                  std::string text = e ? str(*e, "description") : std::string();
                  if (text.empty()) text = str(*ex, "text");
                  return promise->set_value(base::failf("the page threw: {}", text));
                }
                auto* res = r->find("result");
                auto* value = res ? res->find("value") : nullptr;
                // An expression that yields undefined comes back without a value and gives a
                // default json::Value.
                promise->set_value(value ? *value : json::Value());
              });
    // The reply does not run when the send fails, so the promise is settled exactly once; setting
    // it twice would throw.
    if (!sent) promise->set_value(base::fail("the browser has ended"));
  });
  if (!st) promise->set_value(base::fail(st.error()));
  return future;
}

namespace {
// A request whose answer may never come: the first of the answer and the time-out settles it.
template <class T>
struct Pending : std::enable_shared_from_this<Pending<T>> {
  std::mutex mu;
  std::condition_variable cv;
  // Full from the start; empty means settled. `future` must therefore be called first, and only
  // once, before anything can settle the request.
  std::optional<std::promise<T>> promise{std::in_place};
  std::future<T> future() { return promise->get_future(); }
  void settle(T value) {
    std::lock_guard lock(mu);
    // A late answer after the time-out, or the reverse, ends here and is discarded.
    if (!promise) return;
    promise->set_value(std::move(value));
    promise.reset();
    // Wakes the waiting thread early, so it does not linger for the rest of the time-out.
    cv.notify_all();
  }
  // Settles the request with `late` when nothing else did within `wait`.
  void expire_after(std::chrono::milliseconds wait, T late) {
    // The thread is detached and may outlast the caller, so it holds the object itself and nothing
    // of the host.
    std::thread([self = this->shared_from_this(), wait, late = std::move(late)]() mutable {
      std::unique_lock lock(self->mu);
      // True means that the request was settled in time. Otherwise the lock is held again with the
      // promise still full, so no answer can slip in before it is set here.
      if (self->cv.wait_for(lock, wait, [&] { return !self->promise; })) return;
      self->promise->set_value(std::move(late));
      self->promise.reset();
    }).detach();
  }
};
}  // namespace

std::future<base::Result<std::string>> ChromiumHost::screenshot(std::string_view webview_label,
                                                                std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending<base::Result<std::string>>>();
  auto future = pending->future();
  // The clock starts before the view is looked up, so time spent waiting for the set-up counts. A
  // view closed during the set-up drops the request unsent, and then the time-out settles it.
  pending->expire_after(timeout, base::failf("the browser took no picture of {} within {} ms", webview_label, timeout.count()));
  auto st = on_view(*impl_, webview_label, [pending](Impl& impl, Impl::View& v) {
    bool sent = impl.send("Page.captureScreenshot", obj({{"format", "png"}}), v.session, [pending](base::Result<json::Value> r) {
      if (!r) return pending->settle(base::fail(r.error()));
      auto png = from_base64(str(*r, "data"));
      if (!png) return pending->settle(base::fail("the browser sent an unreadable picture"));
      pending->settle(std::move(*png));
    });
    if (!sent) pending->settle(base::fail("the browser has ended"));
  });
  if (!st) pending->settle(base::fail(st.error()));
  return future;
}

bool ChromiumHost::loaded(std::string_view webview_label) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->views.find(webview_label);
  // An unknown label counts as not loaded and is not an error.
  return it != impl_->views.end() && it->second.loaded;
}

bool ChromiumHost::browser_running() const {
  auto b = impl_->browser();
  return b && b->alive();
}

void ChromiumHost::kill_browser() {
  // Returns without waiting. The reader thread notices the broken connection, and browser_gone
  // then drops the windows and reports them.
  if (auto b = impl_->browser()) b->kill_process();
}

std::filesystem::path ChromiumHost::profile_folder() const {
  auto b = impl_->browser();
  // An empty path once loop_ended has taken the browser away.
  return b ? b->profile() : std::filesystem::path();
}

}  // namespace morvane::framework::chromium
