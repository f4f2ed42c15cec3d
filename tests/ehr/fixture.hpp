#pragma once
// A simulated desktop with UI Automation, a shell whose roaming folder is a fresh temporary
// folder, and a clock whose blocking sleeps move time on at once.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "ehr/watched.hpp"
#include "settings/config_dir.hpp"
#include "platform/platform.hpp"
#include "platform/sim/automation.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/record_systems.hpp"
#include "platform/sim/shell.hpp"

namespace morvane::ehr::testing {

class SkippingClock : public base::ManualClock {
 public:
  void sleep_blocking(base::Duration d) override { advance(d); }
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("morvane-ehr-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct Desk {
  TempDir temp;
  std::shared_ptr<SkippingClock> clock = std::make_shared<SkippingClock>();
  std::shared_ptr<platform::sim::SimDesktop> sim = std::make_shared<platform::sim::SimDesktop>(clock);
  std::shared_ptr<platform::sim::SimAutomation> uia = std::make_shared<platform::sim::SimAutomation>(sim, clock);
  std::shared_ptr<platform::sim::SimShell> shell = std::make_shared<platform::sim::SimShell>();

  Desk() { shell->set_roaming_app_data(temp.path / "Roaming"); }
  // A record-system work given up on while a call hung ends once the call is let go.
  ~Desk() {
    uia->release_hangs();
    (void)wait_for_watched_works(std::chrono::seconds(10));
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  platform::Platform platform() {
    platform::Platform p;
    sim->fill(p);
    uia->fill(p);
    p.shell = shell;
    return p;
  }

  std::filesystem::path config_dir() const { return *settings::app_config_dir(*shell); }

  void write_config(std::string_view name, std::string_view text) {
    (void)fs::create_dirs(config_dir());
    (void)fs::replace_file(config_dir() / name, text);
  }
};

}  // namespace morvane::ehr::testing
