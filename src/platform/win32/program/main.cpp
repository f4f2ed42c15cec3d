// The program's entry point on Windows. Every desktop facility is the Win32 backend
// (platform/win32): native windows (without pages: no web-view host can be built for this
// target yet, which the window host logs once), the notification area, input, audio, the network.
// Requests on standard input, when it has one, are the console lines the simulated desktop reads
// ("quit", what the tray's quit item does; "exit N"; "destroy LABEL"), for scripted runs.

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "platform/win32/common.hpp"
#include "platform/win32/platform.hpp"
#include "platform/win32/tray_host.hpp"
#include "platform/win32/window_host.hpp"
#include "shell/run.hpp"
#include "shell/sim_console.hpp"

namespace {

std::vector<std::string> command_line() {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return args;
  for (int i = 0; i < argc; ++i) args.push_back(morvane::platform::win32::from_wide(argv[i]));
  LocalFree(argv);
  return args;
}

std::string module_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return morvane::platform::win32::from_wide(path);
    }
    path.resize(path.size() * 2);
  }
}

// Standard input is a console or a pipe only when someone started the program to talk to it;
// a program started from the desktop has none, and nothing is read.
bool has_standard_input() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(in);
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR || type == FILE_TYPE_DISK;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace morvane;
  // Positions and sizes are the monitor's own pixels, scaled by the window host itself.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  shell::Desktop desktop;
  desktop.platform = platform::win32::make_platform();
  desktop.host = std::make_shared<platform::win32::Win32WindowHost>();
  desktop.tray = std::make_shared<platform::win32::Win32TrayHost>();
  desktop.args = command_line();
  std::error_code ec;
  desktop.cwd = std::filesystem::current_path(ec).string();

  // A restart waits for this process to let go of everything (the single-instance slot first),
  // then starts the program again with the same arguments.
  auto restart = std::make_shared<std::atomic<bool>>(false);
  desktop.relaunch = [restart] {
    restart->store(true);
    return base::Status{};
  };
  const std::string exe = module_path();
  const std::vector<std::string> restart_args(desktop.args.empty() ? desktop.args.begin() : desktop.args.begin() + 1,
                                              desktop.args.end());
  std::shared_ptr<platform::Shell> os_shell = desktop.platform.shell;

  if (has_standard_input()) {
    desktop.on_built = [](const framework::AppHandle& app) { shell::start_sim_console(std::cin, app, nullptr); };
  }
  int code = shell::run(std::move(desktop));
  if (restart->load() && os_shell && !exe.empty()) {
    if (auto st = os_shell->start_process(exe, restart_args); !st) std::cerr << st.error().full() << "\n";
  }
  return code;
}
