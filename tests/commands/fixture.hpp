/*
 * Builds one application per test, runs it and takes it down, and lets tests call its commands and
 * read what its pages received. The constructor only wires up the simulated platform, so a test
 * can still adjust it before start(). start() builds the application, opens its views and puts the
 * event loop on a thread as its last step. Calls then go in through the host and come back as
 * futures, and events are read from the host. stop() ends and joins the loop before it releases
 * what the loop uses.
 */
#pragma once
// A whole application on the simulated desktop for command calls: the framework application
// with its event loop on a thread of its own, the real permission layer with the program's
// manifest and the web app's grant, the real dispatcher, and a controller loaded from a fresh
// configuration folder. Pages are the simulated host's web views; each call carries its view's
// label, window and document URL.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "commands/commands.hpp"
#include "core/controller.hpp"
#include "core/hotkeys.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "framework/sim/host.hpp"
#include "manifest/app_config.hpp"
#include "manifest/permissions.hpp"
#include "platform/beast/network.hpp"
#include "platform/sim/audio.hpp"
#include "platform/sim/autostart.hpp"
#include "platform/sim/credentials.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/env.hpp"
#include "platform/sim/hooks.hpp"
#include "platform/sim/privacy.hpp"
#include "platform/sim/protect.hpp"
#include "platform/sim/shell.hpp"

namespace morvane::commands::testing {

// Feeds the web app's grant, the web session and the default document URL, so the three agree
// unless a test changes `web_url`.
inline constexpr std::string_view web_origin = "https://app.morvane.test";
// Real time, not the manual clock: a command that never answers fails its test instead of hanging
// it.
inline constexpr auto answer_limit = std::chrono::seconds(20);

using Answer = framework::Responder::Answer;

// Bad text records a failure without ending the test; the caller goes on with a default value.
inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Folds both outcomes into one string, so a single comparison checks result and payload: a null
// success reads "ok null", an error x reads "error x".
inline std::string show(const Answer& a) {
  return a ? "ok " + json::to_compact(*a) : "error " + a.error();
}

struct Options {
  // Even with false, start() still builds the permission layer and still fails if the grant is
  // refused; it only leaves out the gate.
  bool gate = true;                        // the permission layer in front of the dispatcher
  bool controller = true;                  // setup has registered the controller
  std::string web_url = std::string(web_origin) + "/notes/1";  // the document in the view `morvane`
};

struct App {
  std::filesystem::path root;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  // Has to stay below `clock`: members are initialised in declaration order, and this initialiser
  // passes the clock on.
  std::shared_ptr<platform::sim::SimDesktop> desktop = std::make_shared<platform::sim::SimDesktop>(clock);
  std::shared_ptr<platform::sim::SimShell> shell = std::make_shared<platform::sim::SimShell>();
  std::shared_ptr<platform::sim::SimAudio> audio = std::make_shared<platform::sim::SimAudio>();
  std::shared_ptr<platform::sim::SimPrivacy> privacy = std::make_shared<platform::sim::SimPrivacy>();
  std::shared_ptr<platform::sim::SimInputHooks> hooks = std::make_shared<platform::sim::SimInputHooks>();
  std::shared_ptr<platform::sim::SimGlobalShortcuts> shortcuts = std::make_shared<platform::sim::SimGlobalShortcuts>();
  std::shared_ptr<platform::sim::SimEnvironment> env = std::make_shared<platform::sim::SimEnvironment>();
  std::shared_ptr<platform::sim::SimCredentialStore> vault = std::make_shared<platform::sim::SimCredentialStore>();
  std::shared_ptr<framework::SimWindowHost> host = std::make_shared<framework::SimWindowHost>();
  platform::Platform platform;
  CommandEnvironment command_env;
  std::optional<framework::App> app;
  std::shared_ptr<core::DictationController> controller;
  std::shared_ptr<core::DictationHotkeys> hotkeys;
  // Counts relaunch requests, which start() answers with success and nothing more. Atomic, so a
  // test can read it while the application's threads run.
  std::atomic<int> relaunches{0};
  std::thread loop;
  // Set when the loop returns. A promise can be set only once, so one App is started at most once.
  std::promise<int> exit_code;

  App() {
    std::random_device rd;
    // Two random draws name the folder, so tests running side by side do not share a configuration
    // or delete each other's.
    root = std::filesystem::temp_directory_path() / ("morvane-commands-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root / "ai.morvane.deradez");
    shell->set_roaming_app_data(root);
    // Comes before the assignments below, so that they have the last word on a member both of them
    // set.
    desktop->fill(platform);
    platform.env = env;
    platform.shell = shell;
    platform.credentials = vault;
    platform.protect = std::make_shared<platform::sim::SimDataProtection>();
    platform.hooks = hooks;
    platform.shortcuts = shortcuts;
    platform.autostart = std::make_shared<platform::sim::SimAutostart>();
    platform.audio = audio;
    platform.privacy = privacy;
    platform.net = platform::beast::make_network();
    // Taken once the platform is complete; the assignments above must come first for the commands
    // to see them.
    command_env.platform = platform;
    command_env.clock = clock;
    command_env.web_session.web_app_origin = [] { return std::optional<std::string>(std::string(web_origin)); };
  }

  // The loop thread must be joined before the members go, since destroying a joinable std::thread
  // ends the process. The error code keeps a failed removal from throwing out of a destructor.
  ~App() { stop(); std::error_code ec; std::filesystem::remove_all(root, ec); }

  // A failed ASSERT here leaves only start(), not the test. The loop is then not running, and
  // stop() copes with that because it checks joinable().
  void start(Options options = {}) {
    auto context = manifest::build_app_context(framework::AssetTable{});
    // Built from `context.access` before the context is moved into build(). The gate and the
    // managed state share this one object, so both see the grant added next.
    auto access = std::make_shared<framework::acl::AccessControl>(context.access);
    auto granted = access->add_capability(manifest::web_app_capability(web_origin));
    ASSERT_TRUE(granted) << granted.error().full();
    framework::Builder builder;
    builder.plugin(std::make_unique<framework::GlobalShortcutPlugin>(shortcuts, nullptr))
        .invoke_handler(make_invoke_handler(command_env))
        .relauncher([this]() -> base::Status {
          relaunches.fetch_add(1);
          return {};
        })
        .runtime_threads(2, 2);
    if (options.gate) builder.invoke_gate(framework::acl::invoke_gate(access));
    auto built = builder.build(std::move(context), host);
    ASSERT_TRUE(built) << built.error().full();
    app.emplace(std::move(*built));
    // From here on windows, views and controller are set up on the test's thread, before the loop
    // exists, so they are in place when start() returns.
    auto handle = app->handle();
    handle.manage(access);
    framework::WindowDefinition main;
    main.label = "main";
    main.url = "index.html";
    ASSERT_TRUE(handle.create_window(main));
    framework::WebViewDefinition web;
    web.label = "morvane";
    web.url = options.web_url;
    ASSERT_TRUE(handle.get_window("main")->add_webview(web));
    // Without it `controller` and `hotkeys` stay null and no controller is managed, which is how a
    // call made before setup has finished looks.
    if (options.controller) {
      auto c = core::load_app_state(handle, platform, clock);
      ASSERT_TRUE(c) << c.error().full();
      controller = *c;
      handle.manage(controller);
      hotkeys = core::install_dictation_hotkeys(handle, controller);
    }
    // The loop runs inside `app`, so stop() has to join this thread before it resets that member.
    loop = std::thread([this] { exit_code.set_value(app->run(nullptr)); });
  }

  // May be called early by a test and again by the destructor: after the join the thread is no
  // longer joinable, and resetting empty members does nothing.
  void stop() {
    if (loop.joinable()) {
      app->handle().exit(0);
      loop.join();
    }
    hotkeys.reset();
    controller.reset();
    app.reset();
  }

  // Returns without waiting, for tests that act while a command is still running.
  std::future<Answer> send(std::string_view view, std::string command, json::Value args = json::Value::object()) {
    return host->invoke(view, std::move(command), std::move(args));
  }

  Answer call(std::string_view view, std::string command, json::Value args = json::Value::object()) {
    auto f = send(view, command, std::move(args));
    // A late answer becomes the error `<no answer>`, which then shows up in the failed comparison.
    if (f.wait_for(answer_limit) != std::future_status::ready) return std::unexpected(std::string("<no answer>"));
    return f.get();
  }
  Answer call(std::string command, json::Value args = json::Value::object()) {
    return call("main", std::move(command), std::move(args));
  }

  // Events one page received, as "name payload".
  std::vector<std::string> events(std::string_view view, std::string_view name) {
    std::vector<std::string> out;
    // Keeps only events with exactly this name, each as its compact JSON payload, in the order the
    // host lists them.
    for (const auto& e : host->events(view))
      if (e.name == name) out.push_back(json::to_compact(e.payload));
    return out;
  }
};

// Up to 20 s of real time: the suites run in parallel with browsers and builds.
inline bool eventually(const std::function<bool()>& cond) {
  // 4000 rounds of 5 ms make the 20 s. The sleeps are real, so this also works while the manual
  // clock stands still.
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look, so that a condition met during the last sleep still counts.
  return cond();
}

}  // namespace morvane::commands::testing
