#pragma once
// The update task: shortly after start, and then every six hours, it asks the update service for
// a newer release through the self-update plugin, installs it, and when the installation leaves
// the process running records the version for `app_info` and announces "update://ready".

#include <chrono>
#include <memory>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "framework/app.hpp"

namespace morvane::shell {

inline constexpr std::chrono::seconds first_update_wait{20};
inline constexpr std::chrono::seconds update_interval{21'600};
inline constexpr std::string_view update_ready_event = "update://ready";

// The task body; never returns while the process runs (only when an install ends the process).
Task<void> check_for_update(framework::AppHandle app, std::shared_ptr<base::Clock> clock);

// Starts the task detached.
void spawn_update_task(const framework::AppHandle& app, std::shared_ptr<base::Clock> clock);

}  // namespace morvane::shell
