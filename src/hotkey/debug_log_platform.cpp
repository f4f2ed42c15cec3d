// The diagnostic log over the platform's environment and shell (kept apart so the log itself
// needs nothing but two functions).

#include "hotkey/debug_log.hpp"
#include "platform/env.hpp"
#include "platform/shell.hpp"

namespace morvane::hotkey {

DebugLog::DebugLog(std::shared_ptr<const platform::Environment> env, std::shared_ptr<const platform::Shell> shell,
                   std::shared_ptr<const base::Clock> clock)
    : DebugLog([env](std::string_view name) { return env->get(name); }, [shell] { return shell->temp_dir(); },
               std::move(clock)) {}

}  // namespace morvane::hotkey
