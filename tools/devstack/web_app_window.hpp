#pragma once
// The program's main window with the hosted web app, over a desktop rig: a second framework
// application in a headless Chromium that builds the window `main` and the web-app view
// `morvane` with the program's own setup steps (the main window, the grant of the web app's
// origin, the view with the bridge script), behind the program's permission layer and command
// surface, and sharing the rig's platform and controller. What its pages do through the bridge
// acts on the rig's simulated desktop. For the demo and for tests that need the web app's pages.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/json.hpp"
#include "commands/commands.hpp"
#include "devstack/desktop_rig.hpp"
#include "framework/app.hpp"
#include "framework/chromium/host.hpp"

namespace morvane::devstack {

class WebAppWindow {
 public:
  // Starts the browser and the application with the web app at `web_app_url` (an https URL or
  // an http one on this machine). `web_session` may carry the web app's sign-in report; its
  // origin is filled in.
  static base::Result<std::unique_ptr<WebAppWindow>> open(DesktopRig& rig, const std::string& web_app_url,
                                                          commands::WebSession web_session = {});
  ~WebAppWindow();
  WebAppWindow(const WebAppWindow&) = delete;
  WebAppWindow& operator=(const WebAppWindow&) = delete;

  const std::string& origin() const { return origin_; }
  const framework::AppHandle& handle() const { return app_->handle(); }
  framework::chromium::ChromiumHost& host() { return *host_; }

  // The value of an expression in the web-app view's document (a promise is awaited), or a text
  // "<timed out>" / "<error: …>" after at most 20 s.
  json::Value eval(std::string expression);
  // Opens `url` in the web-app view; true once its new document has loaded (at most 20 s).
  bool go(const std::string& url);

 private:
  WebAppWindow() = default;

  std::string origin_;
  std::shared_ptr<framework::chromium::ChromiumHost> host_;
  std::optional<framework::App> app_;
  std::thread loop_;
};

}  // namespace morvane::devstack
