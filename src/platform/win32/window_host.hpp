#pragma once
// The framework's windows as native top-level windows of one UI thread of their own. No WebView2
// host can be built here: web views are kept as definitions (their windows open without the
// page, which is logged once), and everything else a window is (styles, showing, position and
// size in the monitor's scale, close and destroy) is real.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "framework/window_host.hpp"

namespace morvane::platform::win32 {

class Win32WindowHost final : public framework::WindowHost {
 public:
  Win32WindowHost();
  ~Win32WindowHost() override;
  Win32WindowHost(const Win32WindowHost&) = delete;
  Win32WindowHost& operator=(const Win32WindowHost&) = delete;

  void attach(framework::HostSink sink) override;
  void set_default_icon(const framework::Image& icon) override;
  base::Status create_window(const framework::WindowDefinition& def) override;
  base::Status add_webview(std::string_view window_label, const framework::WebViewDefinition& def) override;
  base::Status close_window(std::string_view label) override;
  base::Status show(std::string_view label) override;
  base::Status hide(std::string_view label) override;
  base::Status set_focus(std::string_view label) override;
  base::Status unminimize(std::string_view label) override;
  base::Status maximize(std::string_view label) override;
  base::Status set_position(std::string_view label, framework::LogicalPosition position) override;
  base::Status set_size(std::string_view label, framework::LogicalSize size) override;
  base::Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
  base::Result<framework::Monitor> current_monitor(std::string_view label) override;
  base::Result<bool> is_visible(std::string_view label) override;
  base::Status eval(std::string_view webview_label, std::string_view script) override;
  base::Status navigate(std::string_view webview_label, std::string_view url) override;
  base::Status reload(std::string_view webview_label) override;
  base::Result<std::string> url(std::string_view webview_label) override;
  base::Status deliver_event(std::string_view webview_label, std::string_view event,
                             const json::Value& payload) override;
  std::vector<std::string> window_labels() override;
  std::vector<std::string> webview_labels(std::string_view window_label) override;
  std::optional<std::string> window_of(std::string_view webview_label) override;
  // No page runs, so no page listens: events have nowhere to go.
  bool runs_pages() const override { return true; }

  // The native window of a label; null when there is none.
  HWND native_window(std::string_view label) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace morvane::platform::win32
