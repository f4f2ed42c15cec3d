// The program's own setup starts the update task: run on the simulated desktop with a manual
// clock, it asks the update service 20 s after start, installs what is offered and announces it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/clock.hpp"
#include "fixture.hpp"
#include "framework/sim/host.hpp"
#include "manifest/app_config.hpp"
#include "shell/run.hpp"
#include "shell/sim_program.hpp"
#include "shell/update_slot.hpp"
#include "shell/updates.hpp"

namespace morvane::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The child's exit code tells which step failed: 0 when all held.
int run_program_with_update() {
  framework::testing::TempDir dir;
  peers::UpdateService service;
  auto bytes = framework::testing::package_bytes();
  auto url = service.serve_package("morvane-0.4.0-setup.exe", bytes);
  service.offer(peers::UpdateService::release_json("0.4.0", url, service.key().sign(bytes)));

  auto clock = std::make_shared<base::ManualClock>();
  auto host = std::make_shared<framework::SimWindowHost>();
  auto shell = std::make_shared<platform::sim::SimShell>();
  shell->set_roaming_app_data(dir.path / "roaming");
  shell->set_temp_dir(dir.path);
  Desktop d = testing::simulated_desktop(host, shell, clock);
  d.updater.exit_after_install = false;
  d.build_context = [&](framework::AssetTable assets) {
    auto ctx = manifest::build_app_context(std::move(assets));
    ctx.config.updater = {{service.endpoint()}, service.key().configured_key()};
    return ctx;
  };
  int verdict = 10;
  std::thread driver;
  d.on_built = [&](const framework::AppHandle& app) {
    driver = std::thread([&, app] {
      auto finish = [&](int code) {
        verdict = code;
        app.exit(code);
      };
      if (!clock->wait_for_pending(1)) return finish(1);
      clock->advance(first_update_wait - 1s);
      if (!service.checks().empty()) return finish(2);
      clock->advance(1s);
      if (!eventually([&] { return shell->started_processes().size() == 1; })) return finish(3);
      if (!eventually([&] { return update_ready() == "0.4.0"; })) return finish(4);
      auto events = host->events("overlay");
      if (events.empty() || events.back().name != "update://ready") return finish(5);
      finish(0);
    });
  };
  int code = run(std::move(d));
  driver.join();
  return code == verdict ? verdict : 20 + code;
}

TEST(ProgramDeathTest, SetupStartsTheUpdateTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit: the update task still waits on the manual clock, whose timer holds the task (and the
  // application it holds) until the clock fires; with the real clock the runtime's shutdown
  // releases it, here nothing would, and the leak check at exit would report it.
  EXPECT_EXIT(std::_Exit(run_program_with_update()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvane::shell
