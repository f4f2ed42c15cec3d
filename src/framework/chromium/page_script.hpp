#pragma once
#include <string>
#include <string_view>

namespace morvane::framework::chromium {

// The binding through which the framework's script sends calls to the host.
inline constexpr std::string_view binding_name = "__morvaneIpcSend";

// The framework's script for a view: defines window.__MORVANE_INTERNALS__ in top-level documents.
std::string framework_script(std::string_view window_label, std::string_view webview_label);
// A view's own initialisation script, kept out of frames.
std::string top_level_only(std::string_view script);

}  // namespace morvane::framework::chromium
