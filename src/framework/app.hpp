#pragma once
// The application framework: a builder with plugins and handlers, the application with its
// event loop on the calling ("main") thread, and the cheap-to-copy AppHandle through which
// handlers, commands and tasks reach windows, web views, events, shared state and the runtime.
//
//   auto app = framework::Builder()
//                  .plugin(std::make_unique<SomePlugin>())
//                  .invoke_handler(dispatch)
//                  .setup(setup_app)
//                  .on_window_event(on_window_event)
//                  .build(std::move(context), host);
//   return app->run(on_run_event);  // the exit code
//
// Everything handed to the builder runs on the main thread, one thing at a time: the event loop
// is a queue of posted tasks. Async work runs on the application's base::Runtime.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "framework/context.hpp"
#include "framework/tray.hpp"
#include "framework/window_host.hpp"

namespace morvane::framework {

class AppCore;
class AppHandle;

// ---- run events ---------------------------------------------------------------------------
struct RunReady {};                                   // the loop is ready; setup has run
struct ExitRequested { std::optional<int> code; };    // never prevented
struct Exiting {};                                    // the loop is about to end
struct WindowRunEvent {
  std::string label;
  WindowEventKind kind;
};
using RunEvent = std::variant<RunReady, ExitRequested, Exiting, WindowRunEvent>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

// ---- windows and web views ----------------------------------------------------------------
class Webview;

// A window by label. Requests go to the native host; they fail once the window is gone.
class Window {
 public:
  Window(std::shared_ptr<WindowHost> host, std::string label) : host_(std::move(host)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  base::Status show() const { return host_->show(label_); }
  base::Status hide() const { return host_->hide(label_); }
  base::Status set_focus() const { return host_->set_focus(label_); }
  base::Status unminimize() const { return host_->unminimize(label_); }
  base::Status maximize() const { return host_->maximize(label_); }
  base::Status close() const { return host_->close_window(label_); }
  base::Status set_position(LogicalPosition p) const { return host_->set_position(label_, p); }
  base::Status set_size(LogicalSize s) const { return host_->set_size(label_, s); }
  base::Status set_ignore_cursor_events(bool ignore) const { return host_->set_ignore_cursor_events(label_, ignore); }
  base::Result<Monitor> current_monitor() const { return host_->current_monitor(label_); }
  base::Result<bool> is_visible() const { return host_->is_visible(label_); }
  base::Result<LogicalSize> inner_size() const { return host_->inner_size(label_); }
  // The web views of this window in creation order.
  std::vector<Webview> webviews() const;
  base::Result<Webview> add_webview(const WebViewDefinition& def) const;

 private:
  std::shared_ptr<WindowHost> host_;
  std::string label_;
};

class Webview {
 public:
  Webview(std::shared_ptr<WindowHost> host, std::string label, std::string window_label)
      : host_(std::move(host)), label_(std::move(label)), window_label_(std::move(window_label)) {}
  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }
  Window window() const { return Window(host_, window_label_); }
  base::Status eval(std::string_view script) const { return host_->eval(label_, script); }
  base::Status navigate(std::string_view url) const { return host_->navigate(label_, url); }
  base::Status reload() const { return host_->reload(label_); }
  base::Result<std::string> url() const { return host_->url(label_); }
  base::Status set_bounds(LogicalPosition position, LogicalSize size) const {
    return host_->set_webview_bounds(label_, position, size);
  }
  base::Status set_focus() const { return host_->set_webview_focus(label_); }
  base::Result<bool> set_permission_handler(PermissionHandler handler) const {
    return host_->set_permission_handler(label_, std::move(handler));
  }

 private:
  std::shared_ptr<WindowHost> host_;
  std::string label_;
  std::string window_label_;
};

// ---- commands -----------------------------------------------------------------------------
// Answers one command call, once. Copies share the one answer; later answers are ignored. When
// the last copy goes without an answer, the caller gets an error instead of waiting forever.
class Responder {
 public:
  using Answer = std::expected<json::Value, std::string>;
  using Sink = std::function<void(Answer)>;
  Responder(std::string command, Sink sink);
  // True when this call delivered the answer.
  bool resolve(json::Value value) const;
  bool reject(std::string error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct InvokeCall {
  std::string command;
  json::Value args;
  std::string webview_label;  // the calling web view
  std::string window_label;   // its window
  std::string url;            // the calling document's URL
  Responder responder;
};

// Answers true when it took the command (and answers through the responder, now or later).
using InvokeHandler = std::function<bool(const AppHandle&, InvokeCall&)>;
// Stands in front of the handler: a refusal text ends the call with that error before any
// handler runs; nullopt lets it through. The permission layer is such a gate.
using InvokeGate = std::function<std::optional<std::string>(const AppHandle&, const InvokeCall&)>;
using SetupHandler = std::function<base::Status(const AppHandle&)>;
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;
using PageLoadHandler = std::function<void(const Webview&, const PageLoad&)>;
using TrayHandler = std::function<void(const AppHandle&, const TrayEvent&)>;

// ---- plugins ------------------------------------------------------------------------------
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs while the application is built, in registration order, before any window exists.
  virtual base::Status initialize(const AppHandle& app) = 0;
};

// ---- the handle ---------------------------------------------------------------------------
using ListenerId = std::uint64_t;
class WeakAppHandle;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  std::optional<Window> get_window(std::string_view label) const;
  std::optional<Webview> get_webview(std::string_view label) const;
  std::vector<Window> windows() const;
  base::Result<Window> create_window(const WindowDefinition& def) const;
  // Puts an icon in the notification area; its clicks and menu choices reach `handler` on the
  // main thread. Fails without a notification area (no tray facility given to the builder).
  base::Status create_tray(const TrayDefinition& def, TrayHandler handler) const;

  // Sends an event ("area://name") with its payload to every web view whose page listens to it
  // and to every in-process listener. Delivery goes on past a failing view; the first failure is
  // returned.
  base::Status emit(std::string_view event, const json::Value& payload) const;
  // In-process listeners run on the main thread.
  ListenerId listen(std::string event, std::function<void(const json::Value&)> handler) const;
  void unlisten(ListenerId id) const;

  // Shared state by type. manage() is false (and changes nothing) when a T is held already.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
  }
  // The state, or the state-missing error naming `parameter` (the command's parameter name).
  template <class T>
  base::Result<std::shared_ptr<T>> state(std::string_view parameter) const {
    if (auto v = try_state<T>()) return v;
    return base::fail(state_missing_error(parameter));
  }

  // Asks the loop to end with `code`; the run events "exit requested" and "exiting" follow.
  void exit(int code) const { request_exit(code); }
  void request_exit(std::optional<int> code) const;
  // Starts the program again (through the relauncher the builder was given) and exits with 0.
  void restart() const;

  // Runs `fn` on the main thread, after what is queued already.
  void run_on_main_thread(std::function<void()> fn) const;
  bool on_main_thread() const;

  base::Runtime& runtime() const;
  // A detached task on the runtime; its failure is logged and never ends the process.
  base::TaskHandle spawn(Task<void> task, std::string name = "task") const;

  const Context& context() const;
  const AppConfig& config() const { return context().config; }
  const std::vector<std::string>& args() const;

  template <class P>
  P* plugin() const {
    for (Plugin* p : plugin_list())
      if (auto* q = dynamic_cast<P*>(p)) return q;
    return nullptr;
  }

  // The same for a command's call: the state-missing error names the command too.
  template <class T>
  base::Result<std::shared_ptr<T>> state(std::string_view command, std::string_view parameter) const {
    if (auto v = try_state<T>()) return v;
    return base::fail(command_state_missing_error(command, parameter));
  }

  static std::string state_missing_error(std::string_view parameter);
  static std::string command_state_missing_error(std::string_view command, std::string_view parameter);
  // The event listeners pages registered through the framework's listen command, as
  // "webview event" lines in registration order (for diagnostics and tests).
  std::vector<std::string> page_listeners() const;

  // A handle that does not keep the application alive: for what the application itself holds
  // (plugins, platform callbacks), so that no ownership cycle forms.
  WeakAppHandle downgrade() const;

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_erased(std::type_index type) const;
  std::vector<Plugin*> plugin_list() const;
  std::shared_ptr<AppCore> core_;
};

class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
  std::optional<AppHandle> lock() const {
    if (auto c = core_.lock()) return AppHandle(std::move(c));
    return std::nullopt;
  }

 private:
  std::weak_ptr<AppCore> core_;
};

// Event names are "area://name" made of ASCII letters, digits, '-', '/', ':' and '_'.
base::Status check_event_name(std::string_view event);

// ---- builder and application --------------------------------------------------------------
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();
  const AppHandle& handle() const { return handle_; }
  // Runs the event loop on the calling thread until an exit request; returns the exit code.
  // A failed setup step panics here with "Failed to setup app: error encountered during setup
  // hook: " and its error. A panic in any main-thread handler leaves through this call.
  int run(RunEventHandler on_run_event);

 private:
  std::shared_ptr<AppCore> core_;
  AppHandle handle_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& invoke_gate(InvokeGate gate);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  // Runs on the main thread when a web view's top-level document starts or finishes loading.
  Builder& on_page_load(PageLoadHandler handler);
  Builder& args(std::vector<std::string> args);
  // The desktop's notification area (none: tray icons cannot be created).
  Builder& tray_host(std::shared_ptr<TrayHost> tray);
  Builder& relauncher(std::function<base::Status()> relaunch);
  Builder& runtime_threads(std::size_t workers, std::size_t blocking);

  // Initialises the plugins in registration order, then creates the windows the configuration
  // creates at start. The first failure ends the build with its error.
  base::Result<App> build(Context context, std::shared_ptr<WindowHost> host);

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace morvane::framework
