#pragma once
// The record-system status queries of the web views: the open record windows, what was learned
// per record system and the learning session's progress; and which record system is open.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "platform/platform.hpp"

namespace morvane::ehr {

// {"windows":[{"ehr","displayName","remote"}], "systems":[{"ehr","displayName","learned"}],
// "learn": the last LearnStatus or null}. Never fails.
json::Value collect_ehr_status(const platform::Platform& platform);

// {"ehr","displayName"} of the preferred system's window when it is open, else of the first
// record window; null when none is open. Never fails.
json::Value find_active_ehr(const platform::Platform& platform, const std::optional<std::string>& preferred);

}  // namespace morvane::ehr
