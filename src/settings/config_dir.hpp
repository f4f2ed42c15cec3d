#pragma once
// The configuration folder: every JSON file of the system lives there.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "platform/shell.hpp"

namespace morvane::settings {

inline constexpr std::string_view app_identifier = "ai.morvane.deradez";

// The roaming application-data folder joined with the application identifier; the error
// "no platform config directory" when the known folder cannot be obtained. Does not create it.
base::Result<std::filesystem::path> app_config_dir(const platform::Shell& shell);

}  // namespace morvane::settings
