#pragma once
// The application frame as the program builds it (its plugins, setup, window-event handler and
// built-in context), run on a thread of the test's on a simulated desktop, with the window host
// the test gives. The test acts from its own thread and reads what the desktop shows.

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assets/embedded_assets.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "framework/sim/host.hpp"
#include "framework/sim/tray.hpp"
#include "manifest/app_config.hpp"
#include "platform/sim/env.hpp"
#include "shell/main_window.hpp"
#include "shell/run.hpp"
#include "shell/setup.hpp"
#include "shell/sim_program.hpp"

namespace morvane::shell::testing {

class Frame {
 public:
  Frame(std::shared_ptr<framework::WindowHost> host, const std::filesystem::path& roaming,
        std::vector<std::string> args = {"morvane"}, std::map<std::string, std::string, std::less<>> env = {})
      : shell(std::make_shared<platform::sim::SimShell>()) {
    shell->set_roaming_app_data(roaming);
    shell->set_temp_dir(roaming);
    desktop = simulated_desktop(std::move(host), shell, base::system_clock());
    tray = std::static_pointer_cast<framework::SimTray>(desktop.tray);
    // Nothing of this run may leave the machine.
    env.emplace("MORVANE_ACCOUNT_URL", "http://127.0.0.1:9");
    env.emplace("MORVANE_GATEWAY_URL", "ws://127.0.0.1:9/v1/stream");
    desktop.platform.env = std::make_shared<platform::sim::SimEnvironment>(std::move(env));
    desktop.args = std::move(args);
  }

  // Builds the application and starts its loop; the result of the build.
  base::Status start() {
    framework::Builder builder;
    for (auto& plugin : program_plugins(desktop)) builder.plugin(std::move(plugin));
    builder.setup([platform = desktop.platform](const framework::AppHandle& app) { return setup_app(app, platform); })
        .on_window_event(&on_window_event);
    builder.args(desktop.args).tray_host(desktop.tray);
    auto ctx = manifest::build_app_context(assets::embedded_assets());
    ctx.config.updater.endpoints = {"http://127.0.0.1:9/update"};
    auto built = builder.build(std::move(ctx), desktop.host);
    if (!built) return base::fail(std::move(built).error());
    app.emplace(std::move(*built));
    loop = std::thread([this] { code = app->run(&on_run_event); });
    // Setup has run once the loop carries out what is queued behind it; a second instance ends
    // without setting up.
    auto* single = app->handle().plugin<framework::SingleInstancePlugin>();
    if (!single || single->is_first_instance()) on_main([] {});
    return {};
  }

  // Runs `fn` on the loop's thread and waits for it.
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    app->handle().run_on_main_thread([&task] { task(); });
    return result.get();
  }

  int stop() {
    if (loop.joinable()) {
      app->handle().exit(0);
      loop.join();
    }
    return code;
  }

  ~Frame() { stop(); }

  const framework::AppHandle& handle() const { return app->handle(); }

  Desktop desktop;
  std::shared_ptr<platform::sim::SimShell> shell;
  std::shared_ptr<framework::SimTray> tray;
  std::optional<framework::App> app;
  std::thread loop;
  int code = -1;
};

}  // namespace morvane::shell::testing
