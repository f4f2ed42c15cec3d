#pragma once
// The source of the script injected into the web-app view, before its origin is written in
// (shell/bridge.hpp substitutes it).

#include <string_view>

namespace morvane::shell {

extern const std::string_view bridge_script_source;

}  // namespace morvane::shell
