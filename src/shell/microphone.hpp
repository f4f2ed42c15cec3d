#pragma once
// The web app's microphone: setup posts the installation of a permission handler on the native
// web view behind `morvane`, which grants the microphone to the web app's own origin without a
// prompt and leaves every other origin and permission to the web view's defaults.

#include <string>

#include "framework/app.hpp"

namespace morvane::shell {

// Setup's step: posts the installation to the event loop; it runs once the loop carries it out.
void post_microphone_permission(const framework::AppHandle& app, std::string web_app_origin);

// The installation itself, on the event-loop thread. Its warnings: "microphone permission: "
// with the framework's error when the view cannot be reached, "microphone permission: no
// CoreWebView2" when it has no native web view, "microphone permission handler: " with the error
// when the native view refuses the handler.
void install_microphone_permission(const framework::AppHandle& app, const std::string& web_app_origin);

}  // namespace morvane::shell
