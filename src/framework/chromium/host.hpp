#pragma once
// The Chromium window host: every web view is a page target of one browser process per
// application, driven over the debugging pipe (browser.hpp). A window is the set of its web
// views: a window defined with a page holds one view under the window's own label, and every
// view added to it is a target of its own; window requests (show, position, size...) act on the
// window's model here, and on the browser window of its first view when the browser is visible.
//
// Page side: the framework's script (window_host.hpp) runs first in every top-level document;
// calls reach the host through a binding of the page's main frame, and only calls from the main
// frame's default execution context count: frames of their own (a cross-origin iframe is a
// target of its own, seen through auto-attach and left without binding or scripts) and other
// contexts of the page are refused. The caller's URL is the main frame's URL as the browser
// reports it. Answers and events go back by evaluation in that same context, so an answer for a
// document that has since gone reaches nothing.
//
// The embedded front-end is served under the local origin by request interception; navigation
// of a view's main frame goes through its navigation handler, new windows through its
// new-window handler. When the browser ends, every window is reported destroyed and the
// application goes on.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "framework/chromium/browser.hpp"
#include "framework/window_host.hpp"

namespace morvane::framework::chromium {

struct HostOptions {
  BrowserOptions browser;
  // The size of a view's page in the headless browser (logical pixels).
  int default_width = 1280;
  int default_height = 860;
};

class ChromiumHost final : public WindowHost {
 public:
  // Starts the browser. Fails when it cannot be started.
  static base::Result<std::shared_ptr<ChromiumHost>> start(HostOptions options = {});
  ~ChromiumHost() override;

  // WindowHost
  void attach(HostSink sink) override;
  void set_assets(const AssetTable& assets, const std::optional<std::string>& csp) override;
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
  base::Result<bool> set_permission_handler(std::string_view webview_label, PermissionHandler handler) override;
  base::Status deliver_event(std::string_view webview_label, std::string_view event,
                             const json::Value& payload) override;
  std::vector<std::string> window_labels() override;
  std::vector<std::string> webview_labels(std::string_view window_label) override;
  std::optional<std::string> window_of(std::string_view webview_label) override;
  void loop_ended() override;

  // ---- for tests, benchmarks and the demo ----
  // Evaluates an expression in the view's current top-level document (awaiting a promise) and
  // answers its value.
  std::future<base::Result<json::Value>> evaluate(std::string_view webview_label, std::string expression);
  // A PNG picture of the view; an error when the browser took none within `timeout` (also while
  // the view's page is still being set up).
  std::future<base::Result<std::string>> screenshot(std::string_view webview_label,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the view's current top-level document has loaded.
  bool loaded(std::string_view webview_label);
  bool browser_running() const;
  // Ends the browser abruptly, as a crash would.
  void kill_browser();
  // The browser's profile folder (removed when the host ends).
  std::filesystem::path profile_folder() const;

  struct Impl;

 private:
  explicit ChromiumHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::framework::chromium
