/*
 * Routes the web app view's permission requests to decide_permission, by queuing a main-thread
 * task that finds the view by its label and gives it a handler holding its own copy of the origin.
 */
#include "shell/microphone.hpp"

#include "base/log.hpp"
#include "shell/main_window.hpp"

namespace morvane::shell {

namespace {
constexpr std::string_view shell_target = "morvane_deradez_desktop::shell";
}  // namespace

void install_microphone_permission(const framework::AppHandle& app, const std::string& web_app_origin) {
  auto view = app.get_webview(web_app_label);
  if (!view) {
    log::warn(shell_target, "microphone permission: web view not found: {}", web_app_label);
    return;
  }
  auto installed = view->set_permission_handler([web_app_origin](std::string_view origin, framework::PermissionKind kind) {
    return decide_permission(web_app_origin, origin, kind);
  });
  // An error and a success holding false are separate outcomes, and both are only logged, so the
  // caller carries on either way.
  if (!installed) {
    log::warn(shell_target, "microphone permission handler: {}", installed.error().message());
  } else if (!*installed) {
    log::warn(shell_target, "microphone permission: no CoreWebView2");
  }
}

void post_microphone_permission(const framework::AppHandle& app, std::string web_app_origin) {
  app.run_on_main_thread([weak = app.downgrade(), origin = std::move(web_app_origin)] {
    if (auto a = weak.lock()) install_microphone_permission(*a, origin);
  });
}

}  // namespace morvane::shell
