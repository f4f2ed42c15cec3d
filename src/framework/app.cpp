/*
 * Runs the application: a builder assembles a shared core, and App::run works through that core's
 * queue on one thread. The host reports window events, page loads and page calls to sinks that
 * post closures, so their handlers run one at a time on the main thread, after setup. A call
 * passes the gate, then the framework's own commands, then the application's handler, and its
 * Responder lets a single answer through. Handles share ownership of the core, while host and tray
 * callbacks hold it weakly. Ending the loop or destroying the App cancels what is still queued,
 * which is how waiting calls get an answer.
 */
#include "framework/app.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "framework/errors.hpp"

namespace morvane::framework {

namespace {
constexpr std::string_view shell_target = "morvane_deradez_desktop::shell";
}

std::string_view to_text(WindowEventKind kind) {
  // There is no default case, so compilers can warn when an enumerator is added without a name
  // here; the return below covers a value outside the enum.
  switch (kind) {
    case WindowEventKind::close_requested: return "close_requested";
    case WindowEventKind::destroyed: return "destroyed";
    case WindowEventKind::focused: return "focused";
    case WindowEventKind::unfocused: return "unfocused";
    case WindowEventKind::moved: return "moved";
    case WindowEventKind::resized: return "resized";
    case WindowEventKind::scale_factor_changed: return "scale_factor_changed";
  }
  return "unknown";
}

// ---- the shared core ------------------------------------------------------------------------
class AppCore {
 public:
  Context context;
  std::shared_ptr<WindowHost> host;
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  InvokeGate invoke_gate;
  SetupHandler setup;
  WindowEventHandler window_handler;
  PageLoadHandler page_load_handler;
  std::vector<std::string> args;
  std::function<base::Status()> relaunch;
  std::unique_ptr<base::Runtime> runtime;
  std::shared_ptr<TrayHost> tray;
  std::mutex tray_mu;
  std::map<std::string, TrayHandler, std::less<>> tray_handlers;

  // Listeners that pages registered through the framework's listen command; a page's listeners
  // go with its document.
  struct PageListener {
    std::string webview;
    std::string event;
    std::uint64_t id = 0;
  };
  std::mutex page_listen_mu;
  std::vector<PageListener> page_listeners;
  // Counted across all web views and apart from next_listener, so a page's listener id and a
  // ListenerId are not interchangeable.
  std::uint64_t next_page_listener = 1;

  // `which` runs with page_listen_mu held, so it must not call anything that takes that lock, such
  // as emit or page_listeners.
  void drop_page_listeners(const std::function<bool(const PageListener&)>& which) {
    std::lock_guard lock(page_listen_mu);
    std::erase_if(page_listeners, which);
  }

  // The main-thread queue. An entry that never runs (the loop ended first) has its `cancel`
  // called instead, so that a call queued behind an exit is still answered.
  struct Queued {
    std::function<void()> run;
    std::function<void()> cancel;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Queued> queue;
  bool ended = false;  // the loop has ended: nothing posted from now on runs
  // The outer optional says whether an exit was asked for, the inner one whether a code came with
  // it. Only the loop's thread reads and writes this field, so it is used without `mu`.
  std::optional<std::optional<int>> exit_request;  // set once an exit was asked for
  bool running = false;                            // the loop has started
  std::optional<std::optional<int>> early_exit;    // asked for while building (a second instance)
  std::atomic<std::thread::id> main_thread{};
  RunEventHandler on_run_event;

  std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex listen_mu;
  std::map<ListenerId, std::pair<std::string, std::function<void(const json::Value&)>>> listeners;
  ListenerId next_listener = 1;

  // Queues `fn` for the loop's thread or, once the loop has ended, calls `cancel` at once on the
  // caller's thread. The lock is released before the cancel, so a cancel that posts again does not
  // deadlock on `mu`.
  void post(std::function<void()> fn, std::function<void()> cancel = {}) {
    {
      std::unique_lock lock(mu);
      if (!ended) {
        queue.push_back(Queued{std::move(fn), std::move(cancel)});
        lock.unlock();
        cv.notify_one();
        return;
      }
    }
    if (cancel) cancel();
  }

  // Ends the queue: what is queued is cancelled, later posts are cancelled at once.
  void close_queue() {
    // Entries are swapped out under the lock and cancelled outside it, so a cancel may post again
    // and simply finds `ended` set. Each cancel is caught on its own, so one that throws does not
    // keep the rest from being answered.
    std::deque<Queued> rest;
    {
      std::lock_guard lock(mu);
      ended = true;
      rest.swap(queue);
    }
    for (auto& q : rest)
      if (q.cancel) base::catch_panics(q.cancel);
  }

  void fire(const AppHandle& app, const RunEvent& ev) {
    if (on_run_event) on_run_event(app, ev);
  }
};

// ---- responder ------------------------------------------------------------------------------
struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> done{false};
  // Runs when the last copy of the Responder goes. A handler may keep a copy and answer later; if
  // all copies are dropped unanswered, the page gets this error instead of waiting forever.
  ~State() {
    if (!done.exchange(true) && sink) sink(std::unexpected(fmt::format("command {} gave no answer", command)));
  }
};

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool Responder::resolve(json::Value value) const {
  // The exchange sets the flag and returns its old value in one step, so of several threads
  // answering at once exactly one sees false and reaches the sink.
  if (state_->done.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(value));
  return true;
}

bool Responder::reject(std::string error) const {
  if (state_->done.exchange(true)) return false;
  if (state_->sink) state_->sink(std::unexpected(std::move(error)));
  return true;
}

bool Responder::answered() const { return state_->done.load(); }

// ---- windows ------------------------------------------------------------------------------
std::vector<Webview> Window::webviews() const {
  std::vector<Webview> out;
  for (auto& l : host_->webview_labels(label_)) out.emplace_back(host_, l, label_);
  return out;
}

base::Result<Webview> Window::add_webview(const WebViewDefinition& def) const {
  if (auto st = host_->add_webview(label_, def); !st) return base::fail(st.error());
  return Webview(host_, def.label, label_);
}

// ---- handle -------------------------------------------------------------------------------
std::optional<Window> AppHandle::get_window(std::string_view label) const {
  for (auto& l : core_->host->window_labels())
    if (l == label) return Window(core_->host, l);
  return std::nullopt;
}

std::optional<Webview> AppHandle::get_webview(std::string_view label) const {
  // The host is asked for the owning window because a Webview is built from both labels; a web
  // view that no window owns gives nullopt.
  auto w = core_->host->window_of(label);
  if (!w) return std::nullopt;
  return Webview(core_->host, std::string(label), *w);
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  for (auto& l : core_->host->window_labels()) out.emplace_back(core_->host, l);
  return out;
}

base::Result<Window> AppHandle::create_window(const WindowDefinition& def) const {
  if (get_window(def.label)) return base::failf("a window with the label `{}` already exists", def.label);
  if (auto st = core_->host->create_window(def); !st) return base::fail(st.error());
  return Window(core_->host, def.label);
}

base::Status AppHandle::create_tray(const TrayDefinition& def, TrayHandler handler) const {
  if (!core_->tray) return base::fail("no notification area on this desktop");
  {
    std::lock_guard lock(core_->tray_mu);
    if (core_->tray_handlers.contains(def.id)) return base::failf("a tray icon with the id `{}` already exists", def.id);
    // Registered before the icon exists, so an event that follows at once finds its handler. The
    // lock is not held across the create call, and a failed create takes the handler out again,
    // which frees the id for another try.
    core_->tray_handlers.emplace(def.id, std::move(handler));
  }
  if (auto st = core_->tray->create(def); !st) {
    std::lock_guard lock(core_->tray_mu);
    core_->tray_handlers.erase(def.id);
    return st;
  }
  return {};
}

base::Status check_event_name(std::string_view event) {
  auto sep = event.find("://");
  bool ok = sep != std::string_view::npos && sep > 0 && sep + 3 < event.size();
  for (char c : event) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '/' || c == ':' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) return base::failf("invalid event name `{}`", event);
  return {};
}

base::Status AppHandle::emit(std::string_view event, const json::Value& payload) const {
  if (auto st = check_event_name(event); !st) return st;
  // Delivery goes on after a failure, and only the first one is kept for the caller. The handlers
  // registered with listen are queued either way.
  base::Status first_failure;
  const bool pages = core_->host->runs_pages();
  std::vector<std::string> listening;
  // A host that runs pages is given the event only for web views listening to it; any other host
  // gets it for each web view. The labels are copied out so that page_listen_mu is not held during
  // deliver_event.
  if (pages) {
    std::lock_guard lock(core_->page_listen_mu);
    for (auto& l : core_->page_listeners)
      if (l.event == event && std::find(listening.begin(), listening.end(), l.webview) == listening.end())
        listening.push_back(l.webview);
  }
  for (auto& w : core_->host->window_labels()) {
    for (auto& v : core_->host->webview_labels(w)) {
      if (pages && std::find(listening.begin(), listening.end(), v) == listening.end()) continue;
      auto st = core_->host->deliver_event(v, event, payload);
      if (!st && first_failure) first_failure = base::fail(std::move(st).error().context(fmt::format("emitting {} to {}", event, v)));
    }
  }
  std::vector<std::function<void(const json::Value&)>> handlers;
  {
    std::lock_guard lock(core_->listen_mu);
    for (auto& [id, l] : core_->listeners)
      if (l.first == event) handlers.push_back(l.second);
  }
  // Handlers run later from the main-thread queue, each with its own copy of the payload. So emit
  // returns without waiting for them, and a handler removed by unlisten after this point still
  // gets this event.
  for (auto& h : handlers) core_->post([h, payload] { base::catch_panics([&] { h(payload); }); });
  return first_failure;
}

ListenerId AppHandle::listen(std::string event, std::function<void(const json::Value&)> handler) const {
  std::lock_guard lock(core_->listen_mu);
  // Ids count up, and the map is ordered by id, so emit queues the handlers in the order they were
  // registered.
  ListenerId id = core_->next_listener++;
  core_->listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->listen_mu);
  core_->listeners.erase(id);
}

std::string AppHandle::state_missing_error(std::string_view parameter) {
  return fmt::format("state not managed for field `{}`: it must be registered with manage() before use", parameter);
}

std::string AppHandle::command_state_missing_error(std::string_view command, std::string_view parameter) {
  return framework::state_missing_error(command, parameter);
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mu);
  // emplace keeps an existing entry: the first value of a type stays, and a second attempt returns
  // false and drops its value.
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::find_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mu);
  auto it = core_->states.find(type);
  // The caller gets shared ownership, so the value stays alive for it even after the App's
  // destructor has emptied the registry.
  return it == core_->states.end() ? nullptr : it->second;
}

std::vector<std::string> AppHandle::page_listeners() const {
  std::lock_guard lock(core_->page_listen_mu);
  std::vector<std::string> out;
  for (auto& l : core_->page_listeners) out.push_back(l.webview + " " + l.event);
  return out;
}

WeakAppHandle AppHandle::downgrade() const { return WeakAppHandle(core_); }

std::vector<Plugin*> AppHandle::plugin_list() const {
  // The plugins stay owned by the core, so the pointers are valid only while something keeps the
  // core alive.
  std::vector<Plugin*> out;
  for (auto& p : core_->plugins) out.push_back(p.get());
  return out;
}

void AppHandle::request_exit(std::optional<int> code) const {
  {
    // App::run sets `running` and reads `early_exit` under this same lock, so a request is either
    // seen there or posted to the loop and cannot fall between the two. Of several early requests
    // the first keeps its code.
    std::lock_guard lock(core_->mu);
    if (!core_->running) {
      if (!core_->early_exit) core_->early_exit = code;
      return;
    }
  }
  auto core = core_;
  // Going through the queue also wakes a sleeping loop. Entries queued before this one still run;
  // those behind it are cancelled.
  core_->post([core, code] {
    // Only the first request counts; the loop ends right after it.
    if (core->exit_request) return;
    core->exit_request = code;
  });
}

void AppHandle::restart() const {
  // The relauncher goes first, and the exit is reached only if it succeeded, so a failed restart
  // leaves this instance running.
  if (core_->relaunch) {
    if (auto st = core_->relaunch(); !st) {
      log::warn(shell_target, "restart failed: {:#}", st.error());
      return;
    }
  } else {
    log::warn(shell_target, "restart failed: no relauncher on this desktop");
    return;
  }
  exit(0);
}

void AppHandle::run_on_main_thread(std::function<void()> fn) const { core_->post(std::move(fn)); }

// Until App::run stores its thread, the id is a default one that equals no running thread, so the
// answer is false throughout building too.
bool AppHandle::on_main_thread() const { return core_->main_thread.load() == std::this_thread::get_id(); }

base::Runtime& AppHandle::runtime() const {
  // The App's destructor resets the runtime while handles may live on, so the pointer is checked
  // before it is dereferenced.
  base::expect(core_->runtime != nullptr, "the runtime is used after the application ended");
  return *core_->runtime;
}

base::TaskHandle AppHandle::spawn(Task<void> task, std::string name) const {
  return runtime().spawn(std::move(task), std::move(name));
}

const Context& AppHandle::context() const { return core_->context; }
const std::vector<std::string>& AppHandle::args() const { return core_->args; }

// ---- app --------------------------------------------------------------------------------
App::App(std::shared_ptr<AppCore> core) : core_(core), handle_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

App::~App() {
  // A moved-from App has no core and nothing to end.
  if (!core_) return;
  // Tasks and the state registry hold handles to the core: end the tasks and drop the states so
  // that nothing keeps the core (and what it holds) alive past the application.
  if (core_->runtime) {
    core_->runtime->shutdown();
    core_->runtime.reset();
  }
  // These locals take over the contents under the locks and are destroyed when the function ends,
  // with no lock held, so a destructor that calls back into a handle does not deadlock.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::map<ListenerId, std::pair<std::string, std::function<void(const json::Value&)>>> listeners;
  {
    std::lock_guard lock(core_->state_mu);
    states.swap(core_->states);
  }
  // After a normal run the queue is already closed and this finds nothing. It matters when run was
  // not called or returned early: calls queued until then are answered here.
  core_->close_queue();
  std::map<std::string, TrayHandler, std::less<>> trays;
  {
    std::lock_guard lock(core_->tray_mu);
    trays.swap(core_->tray_handlers);
  }
  {
    std::lock_guard lock(core_->listen_mu);
    listeners.swap(core_->listeners);
  }
  // The run-event handler may have captured a handle, which would keep the core alive in a cycle.
  core_->on_run_event = nullptr;
}

int App::run(RunEventHandler on_run_event) {
  auto& core = *core_;
  core.main_thread = std::this_thread::get_id();
  core.on_run_event = std::move(on_run_event);
  core.host->loop_started();

  // A destructor reports the end of the loop on each way out of run, including the early return
  // below and an exception.
  struct LoopEnd {
    AppCore& core;
    ~LoopEnd() { core.host->loop_ended(); }
  } loop_end{core};

  std::optional<std::optional<int>> early;
  {
    std::lock_guard lock(core.mu);
    core.running = true;
    early = core.early_exit;
  }
  // An exit asked for while building (a second instance handing over to the first) ends the
  // process at once: no setup, no run events.
  if (early) return early->value_or(0);

  // Setup runs before anything the host or a plugin queued meanwhile.
  if (core.setup) {
    // A failing setup is fatal: there is no exit code for it, the error goes into a panic.
    if (auto st = core.setup(handle_); !st) {
      base::panic(fmt::format("Failed to setup app: error encountered during setup hook: {}", st.error().full()));
    }
  }
  core.fire(handle_, RunReady{});

  while (!core.exit_request) {
    AppCore::Queued item;
    {
      std::unique_lock lock(core.mu);
      // The wait needs no separate test for an exit, since an exit request arrives as a queue
      // entry. The entry is taken out under the lock but run without it, so a task may post
      // further work.
      core.cv.wait(lock, [&] { return !core.queue.empty(); });
      item = std::move(core.queue.front());
      core.queue.pop_front();
    }
    // One failing task ends only itself: the hook has reported it, the loop goes on.
    base::catch_panics(item.run);
  }

  std::optional<int> code = *core.exit_request;
  // The queue closes only after both events have been handled, so what their handlers post is
  // cancelled rather than run.
  core.fire(handle_, ExitRequested{code});
  core.fire(handle_, Exiting{});
  core.close_queue();
  return code.value_or(0);
}

// ---- builder ------------------------------------------------------------------------------
struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  InvokeGate invoke_gate;
  SetupHandler setup;
  WindowEventHandler window_handler;
  PageLoadHandler page_load_handler;
  std::vector<std::string> args;
  std::function<base::Status()> relaunch;
  std::shared_ptr<TrayHost> tray;
  std::size_t workers = 4;
  std::size_t blocking = 4;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // Call order is kept, and build initialises the plugins in that order.
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}
Builder& Builder::invoke_gate(InvokeGate gate) {
  parts_->invoke_gate = std::move(gate);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  parts_->setup = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHandler handler) {
  parts_->page_load_handler = std::move(handler);
  return *this;
}
Builder& Builder::tray_host(std::shared_ptr<TrayHost> tray) {
  parts_->tray = std::move(tray);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  parts_->args = std::move(args);
  return *this;
}
Builder& Builder::relauncher(std::function<base::Status()> relaunch) {
  parts_->relaunch = std::move(relaunch);
  return *this;
}
Builder& Builder::runtime_threads(std::size_t workers, std::size_t blocking) {
  parts_->workers = workers;
  parts_->blocking = blocking;
  return *this;
}

namespace {

// Reads a required argument of one of the framework's own commands.
const json::Value* own_arg(const InvokeCall& call, std::string_view key, json::Kind kind, std::string_view expected) {
  // When this returns null the call has already been rejected, so the caller only has to stop.
  // Arguments that are not an object count as having no keys.
  const json::Value* v = call.args.is_object() ? call.args.find(key) : nullptr;
  if (!v) {
    call.responder.reject(missing_key_error(call.command, key));
    return nullptr;
  }
  bool ok = kind == json::Kind::u64 ? v->is_integer() && v->kind() == json::Kind::u64 : v->kind() == kind;
  if (!ok) {
    call.responder.reject(invalid_args_error(call.command, key, fmt::format("expected {}", expected)));
    return nullptr;
  }
  return v;
}

// The framework's own commands; false when `call` is none of them.
bool own_command(const std::shared_ptr<AppCore>& core, InvokeCall& call) {
  if (call.command == "plugin:event|listen") {
    auto* event = own_arg(call, "event", json::Kind::string, "a string");
    // Returning true means the call belonged to the framework and has been answered, by a
    // rejection too; here own_arg has already sent it.
    if (!event) return true;
    if (auto st = check_event_name(event->as_string()); !st) {
      call.responder.reject(invalid_args_error(call.command, "event", st.error().full()));
      return true;
    }
    std::uint64_t id = 0;
    {
      // The listener is recorded before the answer goes out, so an event emitted once the page
      // knows its id is not missed.
      std::lock_guard lock(core->page_listen_mu);
      id = core->next_page_listener++;
      core->page_listeners.push_back({call.webview_label, event->as_string(), id});
    }
    call.responder.resolve(json::Value(id));
    return true;
  }
  if (call.command == "plugin:event|unlisten") {
    auto* id = own_arg(call, "eventId", json::Kind::u64, "a listener id");
    if (!id) return true;
    const std::uint64_t which = id->as_u64();
    const std::string view = call.webview_label;
    // Id and web view must both match, so a page can remove only listeners of its own web view. An
    // id that matches nothing still resolves with null.
    core->drop_page_listeners([&](const AppCore::PageListener& l) { return l.id == which && l.webview == view; });
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.command == "plugin:window|label") {
    call.responder.resolve(json::Value(call.window_label));
    return true;
  }
  return false;
}

void dispatch_invoke(const std::shared_ptr<AppCore>& core, InvokeCall call) {
  AppHandle app(core);
  // Copies for the failure report at the end, which must not depend on the state in which a
  // throwing handler leaves `call`.
  Responder responder = call.responder;
  const std::string command = call.command;
  // A handler that throws (a panic, a malformed argument) fails its own call only.
  bool ok = base::catch_panics([&] {
    // The gate comes before own_command, so the framework's own commands need its consent as well.
    if (core->invoke_gate) {
      if (auto refusal = core->invoke_gate(app, call)) {
        call.responder.reject(*refusal);
        return;
      }
    }
    if (own_command(core, call)) return;
    // False from the handler means it does not know the command. After true the answer is the
    // handler's business and may come later through a kept Responder.
    if (!core->invoke_handler || !core->invoke_handler(app, call)) {
      call.responder.reject(command_not_found_error(call.command));
    }
  });
  // Has no effect if the handler answered before it threw, as only the first answer counts.
  if (!ok) responder.reject(fmt::format("command {} failed unexpectedly", command));
}

// The window handler, the listener clean-up and the run event come in this order. The handler is
// caught on its own, so a throw in it does not stop the other two.
void dispatch_window_event(const std::shared_ptr<AppCore>& core, const WindowEvent& ev) {
  AppHandle app(core);
  if (core->window_handler) base::catch_panics([&] { core->window_handler(Window(core->host, ev.label), ev); });
  if (ev.kind == WindowEventKind::destroyed) {
    // A web view that the host no longer places in a window has gone, and its listeners go with
    // it; those in other windows stay.
    core->drop_page_listeners([&](const AppCore::PageListener& l) { return !core->host->window_of(l.webview); });
  }
  core->fire(app, WindowRunEvent{ev.label, ev.kind});
}

void dispatch_page_load(const std::shared_ptr<AppCore>& core, const PageLoad& load) {
  // A new document starts with no listeners: what the old one registered goes with it.
  if (load.kind == PageLoadKind::started)
    core->drop_page_listeners([&](const AppCore::PageListener& l) { return l.webview == load.webview_label; });
  // The handler is optional but the clean-up above is not, so it comes first. As the report waited
  // in the queue, the web view may have gone meanwhile; then the handler is not called.
  if (!core->page_load_handler) return;
  auto window = core->host->window_of(load.webview_label);
  if (!window) return;
  base::catch_panics([&] { core->page_load_handler(Webview(core->host, load.webview_label, *window), load); });
}

}  // namespace

base::Result<App> Builder::build(Context context, std::shared_ptr<WindowHost> host) {
  base::expect(host != nullptr, "the application needs a window host");
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->host = std::move(host);
  // The parts are moved out of the builder, so one builder serves for one build.
  core->plugins = std::move(parts_->plugins);
  core->invoke_handler = std::move(parts_->invoke_handler);
  core->invoke_gate = std::move(parts_->invoke_gate);
  core->setup = std::move(parts_->setup);
  core->window_handler = std::move(parts_->window_handler);
  core->page_load_handler = std::move(parts_->page_load_handler);
  core->tray = std::move(parts_->tray);
  core->args = std::move(parts_->args);
  core->relaunch = std::move(parts_->relaunch);
  core->runtime = std::make_unique<base::Runtime>(parts_->workers, parts_->blocking);

  // The host outlives nothing of the core: its sink holds the core weakly.
  std::weak_ptr<AppCore> weak = core;
  HostSink sink{
      .window_event =
          [weak](WindowEvent ev) {
            // Posted without a cancel: an event still queued when the loop ends is dropped, as
            // nobody waits for an answer to it.
            if (auto c = weak.lock()) c->post([c, ev = std::move(ev)] { dispatch_window_event(c, ev); });
          },
      .invoke =
          [weak](PageInvoke page) {
            auto c = weak.lock();
            // The host may still report after the core has gone; the page then gets an error
            // instead of silence.
            if (!c) {
              if (page.reply) page.reply(std::unexpected(std::string("the application has ended")));
              return;
            }
            // The host names the window; asking it back from here could re-enter a host that
            // reports while holding its own lock.
            std::string window = page.window_label;
            if (window.empty()) window = c->host->window_of(page.webview_label).value_or("");
            InvokeCall call{page.command, std::move(page.args), page.webview_label, std::move(window), page.url,
                            Responder(page.command, std::move(page.reply))};
            // The call moves into the run closure, so the cancel closure needs its own Responder.
            // Both copies share one State, so the page hears a single answer whichever of them is
            // used.
            Responder responder = call.responder;
            c->post([c, call = std::move(call)]() mutable { dispatch_invoke(c, std::move(call)); },
                    [responder] { responder.reject("the application is exiting"); });
          },
      .page_load =
          [weak](PageLoad load) {
            if (auto c = weak.lock()) c->post([c, load = std::move(load)] { dispatch_page_load(c, load); });
          },
  };

  if (core->tray) {
    core->tray->attach([weak](TrayEvent ev) {
      auto c = weak.lock();
      if (!c) return;
      c->post([c, ev = std::move(ev)] {
        // The handler is copied out and called without the lock, so it may itself call
        // create_tray, which takes tray_mu. An event for an unknown id is ignored.
        TrayHandler handler;
        {
          std::lock_guard lock(c->tray_mu);
          auto it = c->tray_handlers.find(ev.tray_id);
          if (it != c->tray_handlers.end()) handler = it->second;
        }
        if (handler) handler(AppHandle(c), ev);
      });
    });
  }
  // From here on a failing return destroys `app`, whose destructor shuts the runtime down and
  // cancels what has been queued.
  App app(core);
  // Attached only now: a host may report from its own thread as soon as it has a sink.
  core->host->attach(std::move(sink));
  // Plugins start with the sink attached but before the configured windows are created; what the
  // host reports meanwhile waits in the queue until run. The first failure ends the build.
  for (auto& p : core->plugins) {
    if (auto st = p->initialize(app.handle()); !st) {
      return base::fail(std::move(st).error().context(fmt::format("initializing plugin {}", p->name())));
    }
  }
  // Icon, assets and content policy are handed over first, so that they are in place when the
  // first configured window is created.
  core->host->set_default_icon(core->context.default_icon);
  core->host->set_assets(core->context.assets, core->context.config.csp);
  {
    std::lock_guard lock(core->mu);
    // A plugin that calls request_exit while initialising ends up here, because the loop is not
    // running yet; run then returns its code, or 0 if it gave none.
    if (core->early_exit) return app;  // ending before it starts: no windows
  }
  for (const auto& def : core->context.config.windows) {
    if (!def.create_at_start) continue;
    // Creation goes through the handle and so through its duplicate check: two configured windows
    // with the same label make the build fail.
    if (auto w = app.handle().create_window(def); !w) {
      return base::fail(std::move(w).error().context(fmt::format("creating window {}", def.label)));
    }
  }
  return app;
}

}  // namespace morvane::framework
