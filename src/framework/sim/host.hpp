#pragma once
// The headless window host of the simulated desktop: windows and web views as state, pages as
// scripted by tests. Tests read what each web view received and which window requests were made,
// and act as the user or a page would (close or destroy a window, call a command).

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/window_host.hpp"

namespace morvane::framework {

class SimWindowHost final : public WindowHost {
 public:
  struct WindowState {
    WindowDefinition def;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool ignore_cursor = false;
    LogicalPosition position;
    LogicalSize size;
    std::vector<std::string> webviews;
  };
  struct DeliveredEvent {
    std::string name;
    json::Value payload;
  };
  struct WebviewState {
    WebViewDefinition def;
    std::string window;
    std::vector<DeliveredEvent> events;
    std::vector<std::string> scripts;
    std::string url;  // the current document's
    int reloads = 0;
    LogicalPosition position;
    std::optional<LogicalSize> size;  // none: the window's whole client area
    bool focused = false;             // within its window
  };

  SimWindowHost();

  // WindowHost
  void attach(HostSink sink) override;
  void set_default_icon(const Image& icon) override;
  base::Status create_window(const WindowDefinition& def) override;
  base::Status add_webview(std::string_view window_label, const WebViewDefinition& def) override;
  base::Status close_window(std::string_view label) override;
  base::Status show(std::string_view label) override;
  base::Status hide(std::string_view label) override;
  base::Status set_focus(std::string_view label) override;
  base::Status unminimize(std::string_view label) override;
  base::Status maximize(std::string_view label) override;
  base::Status set_position(std::string_view label, LogicalPosition position) override;
  base::Status set_size(std::string_view label, LogicalSize size) override;
  base::Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
  base::Result<Monitor> current_monitor(std::string_view label) override;
  base::Result<bool> is_visible(std::string_view label) override;
  base::Result<LogicalSize> inner_size(std::string_view label) override;
  base::Status eval(std::string_view webview_label, std::string_view script) override;
  base::Status navigate(std::string_view webview_label, std::string_view url) override;
  base::Status reload(std::string_view webview_label) override;
  base::Result<std::string> url(std::string_view webview_label) override;
  base::Status set_webview_bounds(std::string_view webview_label, LogicalPosition position, LogicalSize size) override;
  base::Status set_webview_focus(std::string_view webview_label) override;
  // Failures on request: "native_webview" (the view has none: false) and "set_permission_handler".
  base::Result<bool> set_permission_handler(std::string_view webview_label, PermissionHandler handler) override;
  bool runs_pages() const override { return pages_; }
  base::Status deliver_event(std::string_view webview_label, std::string_view event,
                             const json::Value& payload) override;
  std::vector<std::string> window_labels() override;
  std::vector<std::string> webview_labels(std::string_view window_label) override;
  std::optional<std::string> window_of(std::string_view webview_label) override;

  // ---- the test's side ----
  std::optional<WindowState> window(std::string_view label) const;
  std::optional<WebviewState> webview(std::string_view label) const;
  // Events a web view received, in order.
  std::vector<DeliveredEvent> events(std::string_view webview_label) const;
  // Forgets the events every web view received (a long run's record would grow for ever).
  void clear_events();
  // Window requests in order, e.g. "show overlay", "set_position overlay 780,896",
  // "set_ignore_cursor_events overlay true".
  std::vector<std::string> calls() const;
  Image default_icon() const;

  // Models pages that listen: events then reach a view only once its page listened through the
  // framework's listen command, as with a real browser. Off by default: every view gets every event.
  void model_pages(bool on) { pages_ = on; }
  // The display every window is on.
  void set_monitor(Monitor monitor);
  // Makes every later request named `operation` ("show", "deliver_event", ...) fail with `message`.
  void fail(std::string operation, std::string message);

  // The user presses a window's close button: the framework hears close_requested; the window
  // stays unless a handler closes it.
  void user_close(std::string_view label);
  // The user drags the window's border to `size` (the framework hears resized).
  void user_resize(std::string_view label, LogicalSize size);
  // The window moved to a display of another scale factor (the framework hears
  // scale_factor_changed); its logical size becomes `size`.
  void rescale(std::string_view label, LogicalSize size);
  // The window goes away (the framework hears destroyed).
  void destroy(std::string_view label);
  // A page in `webview_label` calls `command`; the future holds the answer. `url` stands for the
  // calling document's URL (default: the view's current one).
  std::future<Responder::Answer> invoke(std::string_view webview_label, std::string command, json::Value args,
                                        std::optional<std::string> url);
  // The view's page asks to go to `url`: its navigation handler decides; true when it went.
  bool page_navigates(std::string_view webview_label, std::string_view url);
  // A page of `origin` in the view asks for a permission: its handler decides (ask when it has none).
  PermissionDecision page_asks_permission(std::string_view webview_label, std::string_view origin, PermissionKind kind);
  // The view's page asks for a new window: its new-window handler decides (deny when it has none).
  NewWindowDecision page_opens_window(std::string_view webview_label, std::string_view url);
  std::future<Responder::Answer> invoke(std::string_view webview_label, std::string command, json::Value args);

 private:
  base::Status check(std::string_view operation, std::string_view label) const;  // mu_ held
  void record(std::string call);                                                   // mu_ held
  void send(WindowEvent ev);

  mutable std::mutex mu_;
  HostSink sink_;
  Image icon_;
  Monitor monitor_;
  std::vector<std::string> order_;  // window labels in creation order
  std::map<std::string, WindowState, std::less<>> windows_;
  std::map<std::string, WebviewState, std::less<>> webviews_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::vector<std::string> calls_;
  std::atomic<bool> pages_{false};
};

}  // namespace morvane::framework
