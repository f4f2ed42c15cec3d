#pragma once
// The program's own run on the simulated desktop, for tests that drive it from a thread of their
// own: every facility simulated, the network real (peers on loopback), the clock the test's.

#include <chrono>
#include <memory>
#include <thread>

#include "framework/sim/tray.hpp"
#include "platform/beast/network.hpp"
#include "platform/sim/autostart.hpp"
#include "platform/sim/credentials.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/env.hpp"
#include "platform/sim/hooks.hpp"
#include "platform/sim/protect.hpp"
#include "platform/sim/shell.hpp"
#include "platform/sim/single_instance.hpp"
#include "platform/sim/url_schemes.hpp"
#include "shell/run.hpp"

namespace morvane::shell::testing {

// Polls (real time, up to 10 s) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A desktop whose facilities are all simulated (the raw hotkey listener's hooks attached to the
// simulated input), with the given window host, shell and clock. Tests replace what they need.
inline Desktop simulated_desktop(std::shared_ptr<framework::WindowHost> host,
                                 std::shared_ptr<platform::sim::SimShell> shell, std::shared_ptr<base::Clock> clock) {
  Desktop d;
  d.host = std::move(host);
  d.tray = std::make_shared<framework::SimTray>();
  auto sim = std::make_shared<platform::sim::SimDesktop>();
  sim->fill(d.platform);
  d.platform.env = std::make_shared<platform::sim::SimEnvironment>();
  d.platform.credentials = std::make_shared<platform::sim::SimCredentialStore>();
  d.platform.protect = std::make_shared<platform::sim::SimDataProtection>();
  d.platform.shortcuts = std::make_shared<platform::sim::SimGlobalShortcuts>();
  auto hooks = std::make_shared<platform::sim::SimInputHooks>();
  hooks->attach(sim);
  d.platform.hooks = hooks;
  d.platform.shell = std::move(shell);
  d.platform.net = platform::beast::make_network();
  d.platform.autostart = std::make_shared<platform::sim::SimAutostart>();
  d.platform.single_instance = std::make_shared<platform::sim::SimSingleInstance>();
  d.platform.url_schemes = std::make_shared<platform::sim::SimUrlSchemes>("C:\\Program Files\\Morvane\\Morvane.exe");
  d.clock = std::move(clock);
  return d;
}

}  // namespace morvane::shell::testing
