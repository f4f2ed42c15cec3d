// The program's entry point. It chooses the desktop backend and hands over to shell::run. On
// this platform the windows are pages in Debian's chromium (headless unless MORVANE_SHOW_BROWSER
// is "1"; MORVANE_CHROMIUM names another browser binary), and everything else is the simulated
// desktop (a console on standard input as shell/sim_console.hpp describes, the modelled input,
// clipboard and windows, a credential vault of its own), one instance per user through a socket
// in the runtime or configuration folder, the user's folders from the XDG
// locations, the real environment and network. Without a browser the windows are headless.

#include <chrono>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"

#include "framework/chromium/host.hpp"
#include "framework/sim/host.hpp"
#include "framework/sim/tray.hpp"
#include "platform/beast/network.hpp"
#include "platform/posix/env.hpp"
#include "platform/posix/relaunch.hpp"
#include "platform/posix/single_instance.hpp"
#include "platform/sim/automation.hpp"
#include "platform/sim/autostart.hpp"
#include "platform/sim/credentials.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/hooks.hpp"
#include "platform/sim/privacy.hpp"
#include "platform/sim/protect.hpp"
#include "platform/sim/shell.hpp"
#include "platform/sim/single_instance.hpp"
#include "platform/sim/url_schemes.hpp"
#include "shell/run.hpp"
#include "shell/sim_console.hpp"

namespace {

// The roaming application-data folder of the simulated desktop: $XDG_CONFIG_HOME, else
// $HOME/.config; none when neither is set.
std::optional<std::filesystem::path> roaming_folder(const morvane::platform::Environment& env) {
  if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
  if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
  return std::nullopt;
}

// Where two starts of the program meet: the user's runtime folder, else the configuration
// folder; without either the program runs alone.
std::shared_ptr<morvane::platform::SingleInstance> single_instance(const morvane::platform::Environment& env) {
  std::optional<std::filesystem::path> folder;
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) folder = std::filesystem::path(*runtime);
  if (!folder) folder = roaming_folder(env);
  if (!folder) return std::make_shared<morvane::platform::sim::SimSingleInstance>();
  return std::make_shared<morvane::platform::posix::PosixSingleInstance>(*folder);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvane;
  auto env = std::make_shared<platform::posix::PosixEnvironment>();
  std::shared_ptr<framework::WindowHost> host;
  std::shared_ptr<framework::SimWindowHost> sim_host;
  shell::ScreenshotFn screenshot;
  framework::chromium::HostOptions browser;
  if (auto exe = env->get("MORVANE_CHROMIUM"); exe && !exe->empty()) browser.browser.executable = *exe;
  browser.browser.headless = env->get("MORVANE_SHOW_BROWSER").value_or("") != "1";
  if (auto chromium = framework::chromium::ChromiumHost::start(browser)) {
    host = *chromium;
    screenshot = [weak = std::weak_ptr<framework::chromium::ChromiumHost>(*chromium)](
                     std::string_view label, const std::filesystem::path& file) -> base::Status {
      auto browser = weak.lock();
      if (!browser) return base::fail("the window host has ended");
      // The picture is of the page as loaded: wait for it (at most 20 s), then ask the browser.
      for (int i = 0; i < 200 && !browser->loaded(label); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto png = browser->screenshot(label, std::chrono::seconds(20)).get();
      if (!png) return base::fail(std::move(png).error());
      return fs::replace_file(file, *png);
    };
  } else {
    std::cerr << "no web-view browser, windows stay headless: " << chromium.error().full() << "\n";
    sim_host = std::make_shared<framework::SimWindowHost>();
    host = sim_host;
  }
  auto shell = std::make_shared<platform::sim::SimShell>();
  if (auto roaming = roaming_folder(*env)) {
    shell->set_roaming_app_data(*roaming);
  } else {
    shell->set_roaming_app_data(std::nullopt);
  }

  shell::Desktop desktop;
  desktop.host = host;
  auto sim = std::make_shared<platform::sim::SimDesktop>();
  sim->fill(desktop.platform);
  auto automation = std::make_shared<platform::sim::SimAutomation>(sim);
  automation->fill(desktop.platform);
  desktop.platform.env = env;
  desktop.platform.credentials = std::make_shared<platform::sim::SimCredentialStore>();
  desktop.platform.protect = std::make_shared<platform::sim::SimDataProtection>();
  desktop.platform.net = platform::beast::make_network();
  desktop.platform.shortcuts = std::make_shared<platform::sim::SimGlobalShortcuts>();
  // The raw hotkey listener installs its hooks on start: without them it has nothing to watch.
  auto hooks = std::make_shared<platform::sim::SimInputHooks>();
  hooks->attach(sim);
  desktop.platform.hooks = hooks;
  desktop.platform.shell = shell;
  desktop.platform.autostart = std::make_shared<platform::sim::SimAutostart>();
  desktop.platform.single_instance = single_instance(*env);
  desktop.platform.privacy = std::make_shared<platform::sim::SimPrivacy>();
  // The desktop's scheme registrations are modelled; they name the executable that runs.
  std::error_code exe_error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
  desktop.platform.url_schemes = std::make_shared<platform::sim::SimUrlSchemes>(exe_error ? std::string(argv[0]) : exe.string());
  desktop.args.assign(argv, argv + argc);
  desktop.tray = std::make_shared<framework::SimTray>();
  auto relauncher = std::make_shared<platform::posix::Relauncher>("/proc/self/exe", desktop.args);
  desktop.relaunch = [relauncher] { return relauncher->request(); };
  std::error_code ec;
  desktop.cwd = std::filesystem::current_path(ec).string();
  // The simulated shell only records the installer's start, so the process carries on after it.
  desktop.updater.exit_after_install = false;
  desktop.on_built = [sim_host, screenshot](const framework::AppHandle& app) {
    shell::start_sim_console(std::cin, app, sim_host, screenshot);
  };
  int code = shell::run(std::move(desktop));
  if (auto st = relauncher->exec_if_requested(); !st) std::cerr << st.error().full() << "\n";
  return code;
}
