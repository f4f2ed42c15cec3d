#pragma once
// The process's start: logging, the panic hook, the framework builder with the program's plugins
// and handlers, the generated context on its own 8 MiB thread, the build, and the event loop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/updater.hpp"
#include "framework/window_host.hpp"
#include "platform/platform.hpp"

namespace morvane::shell {

inline constexpr std::size_t context_stack_size = 8'388'608;  // 8 MiB
inline constexpr std::string_view context_thread_name = "morvane-context";

// What the entry point chooses: the desktop backend and the process's own facts.
struct Desktop {
  std::shared_ptr<framework::WindowHost> host;
  std::shared_ptr<framework::TrayHost> tray;  // the notification area; none: no tray icon
  platform::Platform platform;
  std::vector<std::string> args;  // the command line, program path first
  std::string cwd;
  std::function<base::Status()> relaunch;
  // Builds the generated application context (the built-in manifest unless a caller replaces it).
  std::function<framework::Context(framework::AssetTable)> build_context;
  // Called once the application is built, before its loop runs (the simulated desktop's
  // console attaches here).
  std::function<void(const framework::AppHandle&)> on_built;
  // How the self-update plugin downloads and starts installers.
  framework::UpdaterOptions updater;
  // The clock of setup's controller and tasks (the update task's waits among them).
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

// The program's plugins in their registration order: single instance, launch at login (with
// "--hidden"), self-update, deep links, global shortcuts.
std::vector<std::unique_ptr<framework::Plugin>> program_plugins(const Desktop& desktop);

// Runs the application to its end and returns the process's exit code: the requested code for an
// ordinary exit, 101 after a panic that reaches this call or in the context's evaluation.
int run(Desktop desktop);

// The run-event handler: logs exit requests, the exit and destroyed windows; never prevents
// an exit. Once the loop is ready it announces the deep links among the process's own arguments.
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event);

// The text of an optional exit code as the run-event line shows it: "Some(0)" or "None".
std::string debug_exit_code(const std::optional<int>& code);

}  // namespace morvane::shell
