#pragma once
// The version of an update that was installed while the process kept running and now waits for
// a restart. One per process: written by the update task, read by `app_info`.

#include <optional>
#include <string>

namespace morvane::shell {

std::optional<std::string> update_ready();
void set_update_ready(std::string version);
void clear_update_ready();  // tests

}  // namespace morvane::shell
