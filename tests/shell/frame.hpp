#pragma once
// The application frame as the program builds it (its plugins, command handler behind the
// permission layer, setup, window-event handler and built-in context), run on a thread of the
// test's on a simulated desktop, with the window host the test gives. The test acts from its own
// thread and reads what the desktop shows, and every command call that reached the application.

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assets/embedded_assets.hpp"
#include "auth/web_session.hpp"
#include "commands/commands.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "framework/sim/host.hpp"
#include "framework/sim/tray.hpp"
#include "manifest/app_config.hpp"
#include "platform/sim/automation.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/env.hpp"
#include "shell/main_window.hpp"
#include "shell/run.hpp"
#include "shell/setup.hpp"
#include "shell/sim_program.hpp"
#include "shell/web_sign_in.hpp"

namespace morvane::shell::testing {

// A command call as it reached the application, and the permission layer's refusal if any.
struct PageCall {
  std::string command;
  std::string webview;
  std::string url;
  json::Value args;
  std::optional<std::string> refusal;
};

class Frame {
  // Ahead of the application, so that they outlive it.
  mutable std::mutex calls_mu_;
  std::vector<PageCall> calls_;

 public:
  Frame(std::shared_ptr<framework::WindowHost> host, const std::filesystem::path& roaming,
        std::vector<std::string> args = {"morvane"}, std::map<std::string, std::string, std::less<>> env = {})
      : shell(std::make_shared<platform::sim::SimShell>()) {
    shell->set_roaming_app_data(roaming);
    shell->set_temp_dir(roaming);
    desktop = simulated_desktop(std::move(host), shell, base::system_clock());
    // The desktop's windows with their UI Automation trees (record systems are added by tests).
    sim_desktop = std::dynamic_pointer_cast<platform::sim::SimDesktop>(desktop.platform.windows);
    automation = std::make_shared<platform::sim::SimAutomation>(sim_desktop);
    automation->fill(desktop.platform);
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
    commands::CommandEnvironment command_env;
    command_env.platform = desktop.platform;
    command_env.clock = desktop.clock;
    auto web_origin = std::make_shared<const std::string>(
        choose_web_app_url(desktop.platform.env->get(app_url_variable)).origin());
    command_env.web_session.web_app_origin = [web_origin] { return std::optional<std::string>(*web_origin); };
    command_env.web_session.report = web_session_report(*web_origin);
    builder.invoke_handler(commands::make_invoke_handler(std::move(command_env)));
    auto ctx = manifest::build_app_context(assets::embedded_assets());
    ctx.config.updater.endpoints = {"http://127.0.0.1:9/update"};
    auto access = std::make_shared<framework::acl::AccessControl>(ctx.access);
    builder.invoke_gate([this, gate = framework::acl::invoke_gate(access)](const framework::AppHandle& handle,
                                                                           const framework::InvokeCall& call) {
      auto refusal = gate(handle, call);
      std::lock_guard lock(calls_mu_);
      calls_.push_back({call.command, call.webview_label, call.url, call.args, refusal});
      return refusal;
    });
    auto built = builder.build(std::move(ctx), desktop.host);
    if (!built) return base::fail(std::move(built).error());
    app.emplace(std::move(*built));
    app->handle().manage(access);
    // The cool-down and busy flag of the web app's sign-in belong to this run, not the process.
    app->handle().manage(std::make_shared<auth::WebSessionState>());
    loop = std::thread([this] { code = app->run(&on_run_event); });
    // Setup has run once the loop carries out what is queued behind it; a second instance ends
    // without setting up. A first pass queued before the loop began runs ahead of what setup
    // queued itself (the microphone permission, say): only a second pass comes after that too.
    auto* single = app->handle().plugin<framework::SingleInstancePlugin>();
    if (!single || single->is_first_instance()) {
      on_main([] {});
      on_main([] {});
    }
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

  std::vector<PageCall> calls() const {
    std::lock_guard lock(calls_mu_);
    return calls_;
  }
  // The calls of one command, in order.
  std::vector<PageCall> calls_of(std::string_view command) const {
    std::vector<PageCall> out;
    for (auto& c : calls())
      if (c.command == command) out.push_back(c);
    return out;
  }

  Desktop desktop;
  std::shared_ptr<platform::sim::SimDesktop> sim_desktop;
  std::shared_ptr<platform::sim::SimAutomation> automation;
  std::shared_ptr<platform::sim::SimShell> shell;
  std::shared_ptr<framework::SimTray> tray;
  std::optional<framework::App> app;
  std::thread loop;
  int code = -1;
};

}  // namespace morvane::shell::testing
