#pragma once
// The application's one-time setup step, run by the framework on the main thread when the loop
// is ready: the shared controller (registered in the state registry, from which every command
// and handler fetches it), deep links, the main window with the hosted web app, the tray, the
// hotkey, launch at login, the background tasks, the overlay's place and the initial status
// events, and finally the main window unless the program was started with "--hidden".

#include <vector>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "framework/app.hpp"
#include "framework/window_host.hpp"
#include "platform/platform.hpp"

namespace morvane::shell {

base::Status setup_app(const framework::AppHandle& app, const platform::Platform& platform,
                       std::shared_ptr<base::Clock> clock = base::system_clock());

// Where the overlay goes on `monitor`, in logical pixels: centred, its bottom edge 120 above the
// monitor's full bottom edge (a task bar is not subtracted).
framework::LogicalPosition overlay_position(const framework::Monitor& monitor);
// Moves the overlay onto its monitor; silently nothing without an overlay or a monitor.
void place_overlay_window(const framework::AppHandle& app);

// True when one of the arguments, the program path included, is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

}  // namespace morvane::shell
