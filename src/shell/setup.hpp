#pragma once
// The application's one-time setup step, run by the framework on the main thread when the loop
// is ready: it builds the shared controller and registers it in the state registry, from which
// every command and handler fetches it.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "framework/app.hpp"
#include "platform/platform.hpp"

namespace morvane::shell {

base::Status setup_app(const framework::AppHandle& app, const platform::Platform& platform,
                       std::shared_ptr<base::Clock> clock = base::system_clock());

}  // namespace morvane::shell
