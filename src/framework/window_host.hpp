#pragma once
// The native side of the framework: real windows and web views (a Chromium browser driven over
// its debugging pipe, WebView2 on Windows, a headless model for unit tests). The framework drives
// it; it reports back what only it sees (a window closed or destroyed, a page calling a command,
// a page loading) through the HostSink it is given.
//
// Every method may be called from any thread and never waits on a page or a browser: a backend
// answers from its own model of its windows and carries the request out in the background, so
// that workers emitting events and the main loop never block each other behind the browser.
// Failures that only the browser can see are logged by the backend. What a backend reports goes
// through the sink, which posts into the framework's loop; a backend never calls the sink while
// holding a lock of its own.
//
// Decisions a page asks for (navigation, a new window, a permission) are answered by plain
// functions that the web view's definition carries. A backend calls them on its own UI or reader
// thread and takes the answer at once (WebView2 needs its answer inside the callback), so they
// must not wait on the main loop.
//
// What every page sees (the framework's initialisation script, in every top-level document of
// every web view, before the page's own scripts):
//
//   window.__MORVANE_INTERNALS__ = {
//     invoke(cmd, args?)      -> Promise<answer>          (rejects with the error text)
//     listen(event, handler)  -> Promise<unlisten: () => Promise<void>>
//                                handler receives { event, payload }
//     metadata: { currentWindow: { label }, currentWebview: { label, windowLabel } }
//   }
//
// The front-end's page modules (invoke, listen, the current window's label) wrap exactly this.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "framework/context.hpp"

namespace morvane::framework {

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// A display: its full area in physical pixels and its scale factor (effective DPI / 96).
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale_factor = 1.0;
};

enum class NewWindowDecision { allow, deny };
enum class PermissionKind { microphone, camera, notifications, clipboard, other };
enum class PermissionDecision { allow, deny, ask };  // ask: the web view's own prompt, if any

// True: the top-level document of the view may go to `url`.
using NavigationHandler = std::function<bool(std::string_view url)>;
// A page asks for a new window (window.open, a link to a new tab) showing `url`.
using NewWindowHandler = std::function<NewWindowDecision(std::string_view url)>;
// A page of `origin` asks for a device or a browser permission.
using PermissionHandler = std::function<PermissionDecision(std::string_view origin, PermissionKind kind)>;

// A web view inside a window. Position and size relative to the window, in logical pixels.
struct WebViewDefinition {
  std::string label;
  std::string url;
  // Runs in every top-level document, after the framework's own script and before the page's.
  std::optional<std::string> initialization_script;
  LogicalPosition position;
  std::optional<LogicalSize> size;  // none: the window's whole client area
  // None: every navigation goes ahead, new windows are refused, permissions are the view's own.
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  PermissionHandler on_permission_request;
};

// A top-level document of a web view starts loading or has loaded.
enum class PageLoadKind { started, finished };
struct PageLoad {
  std::string webview_label;
  std::string url;
  PageLoadKind kind = PageLoadKind::started;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, moved, resized, scale_factor_changed };
std::string_view to_text(WindowEventKind kind);  // "close_requested", "destroyed", ..., "scale_factor_changed"

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::destroyed;
};

// A command call as a page made it.
struct PageInvoke {
  std::string webview_label;
  std::string window_label;  // its window; empty: the framework asks the host
  std::string url;  // the calling document's URL
  std::string command;
  json::Value args;
  // Receives the answer once: a value, or an error text.
  std::function<void(std::expected<json::Value, std::string>)> reply;
};

struct HostSink {
  std::function<void(WindowEvent)> window_event;
  std::function<void(PageInvoke)> invoke;
  std::function<void(PageLoad)> page_load;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Called once by the framework before anything else.
  virtual void attach(HostSink sink) = 0;
  // The embedded front-end to serve under the local origin (framework/assets.hpp), and the
  // configured content-security policy. Called by the framework before any window exists.
  virtual void set_assets(const AssetTable& assets, const std::optional<std::string>& csp) {
    (void)assets;
    (void)csp;
  }

  // The icon of every window created without one of its own.
  virtual void set_default_icon(const Image& icon) = 0;
  virtual base::Status create_window(const WindowDefinition& def) = 0;
  virtual base::Status add_webview(std::string_view window_label, const WebViewDefinition& def) = 0;
  virtual base::Status close_window(std::string_view label) = 0;  // destroys it
  virtual base::Status show(std::string_view label) = 0;
  virtual base::Status hide(std::string_view label) = 0;
  virtual base::Status set_focus(std::string_view label) = 0;
  virtual base::Status unminimize(std::string_view label) = 0;
  virtual base::Status maximize(std::string_view label) = 0;
  virtual base::Status set_position(std::string_view label, LogicalPosition position) = 0;
  virtual base::Status set_size(std::string_view label, LogicalSize size) = 0;
  virtual base::Status set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  virtual base::Result<Monitor> current_monitor(std::string_view label) = 0;
  virtual base::Result<bool> is_visible(std::string_view label) = 0;
  // The window's client area in logical pixels (its physical inner size over its scale factor).
  virtual base::Result<LogicalSize> inner_size(std::string_view label) {
    return base::failf("the inner size of {} is not known to this window host", label);
  }

  virtual base::Status eval(std::string_view webview_label, std::string_view script) = 0;
  virtual base::Status navigate(std::string_view webview_label, std::string_view url) = 0;
  virtual base::Status reload(std::string_view webview_label) = 0;
  // Places a web view in its window's client area (logical pixels). A view defined without a size
  // follows its window by itself; one with a size stays where it was put.
  virtual base::Status set_webview_bounds(std::string_view webview_label, LogicalPosition position, LogicalSize size) {
    (void)position;
    (void)size;
    return base::failf("web view {} cannot be placed by this window host", webview_label);
  }
  // Installs `handler` on the native web view behind a view for its pages' permission requests,
  // in place of what the view's definition carried. False: the view has no native web view to
  // install it on, and nothing is installed. An error: the native view refused the handler.
  virtual base::Result<bool> set_permission_handler(std::string_view webview_label, PermissionHandler handler) {
    (void)webview_label;
    (void)handler;
    return false;
  }
  // Gives a web view the keyboard focus within its window.
  virtual base::Status set_webview_focus(std::string_view webview_label) {
    return base::failf("web view {} cannot take the focus in this window host", webview_label);
  }
  // The URL of the view's top-level document as the view reports it.
  virtual base::Result<std::string> url(std::string_view webview_label) = 0;
  // Delivers an event to the listeners of one web view's page.
  virtual base::Status deliver_event(std::string_view webview_label, std::string_view event,
                                     const json::Value& payload) = 0;

  // Labels of the live windows, and of the web views in one window, in creation order.
  virtual std::vector<std::string> window_labels() = 0;
  virtual std::vector<std::string> webview_labels(std::string_view window_label) = 0;
  // The window holding a web view.
  virtual std::optional<std::string> window_of(std::string_view webview_label) = 0;

  // True when real pages run in the views: events then reach a view only when its page listens
  // to them (through the framework's listen command, which the permission layer checks). A
  // headless model has no page and receives every event.
  virtual bool runs_pages() const { return true; }

  // Called by the framework when its event loop starts and when it has ended.
  virtual void loop_started() {}
  virtual void loop_ended() {}
};

}  // namespace morvane::framework
