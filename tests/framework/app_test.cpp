// The framework on the simulated window host: plugins, setup, the main-thread loop, run events,
// events to web views, the state registry, command calls and detached tasks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "framework/sim/host.hpp"
#include "platform/sim/autostart.hpp"
#include "platform/sim/hooks.hpp"
#include "platform/sim/single_instance.hpp"

namespace morvane::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The configuration shared by the tests in this file. It holds one hidden window that cannot take
// the focus and one that is not created at the start, so a plain build leaves exactly the window
// overlay with a view of the same label.
Context test_context() {
  Context ctx;
  ctx.config.product_name = "Morvane";
  ctx.config.identifier = "ai.morvane.test";
  WindowDefinition overlay;
  overlay.label = "overlay";
  overlay.url = "index.html";
  overlay.visible = false;
  overlay.focus = false;
  overlay.focusable = false;
  WindowDefinition later;
  later.label = "later";
  later.create_at_start = false;
  ctx.config.windows = {overlay, later};
  // Two pixels by one at four bytes each, hence eight bytes.
  ctx.default_icon = Image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  return ctx;
}

WebViewDefinition view(std::string label, std::string url) {
  WebViewDefinition v;
  v.label = std::move(label);
  v.url = std::move(url);
  return v;
}

// Turns an unexpected success into a visible marker, so a comparison with an error text fails with
// a readable message and does not read an error that is not there.
std::string error_text(const Responder::Answer& a) { return a ? std::string("<answered>") : a.error(); }

// Records the order in which plugins are initialised.
class OrderPlugin final : public Plugin {
 public:
  // Keeps a reference to the caller's list, which must outlive the plugin. With fail set,
  // initialisation reports an error after the name has been recorded.
  OrderPlugin(std::string name, std::vector<std::string>& order, bool fail = false)
      : name_(std::move(name)), order_(order), fail_(fail) {}
  std::string_view name() const override { return name_; }
  base::Status initialize(const AppHandle&) override {
    // Recorded before the failure is returned, so the list shows which plugins were tried,
    // including the one that refused.
    order_.push_back(name_);
    if (fail_) return base::fail("refused");
    return {};
  }

 private:
  std::string name_;
  std::vector<std::string>& order_;
  bool fail_;
};

// Runs the application's loop on a thread of its own so the test can act as the desktop.
struct RunningApp {
  // The parameter hides the member of the same name and is empty after the move, so the handle is
  // taken from this->app. The thread captures this, so the object must stay where it is while the
  // loop runs.
  explicit RunningApp(App app, RunEventHandler on_event = {}) : app(std::move(app)), handle(this->app.handle()) {
    thread = std::thread([this, on_event] { code = this->app.run(on_event); });
  }
  // Asks for the exit, then joins before reading code: the join is what makes the plain int
  // written by the loop thread readable here. Call it once, as a thread cannot be joined twice.
  int stop(int exit_code = 0) {
    handle.exit(exit_code);
    thread.join();
    return code;
  }
  // Waits until everything posted so far has run.
  void settle() {
    // The promise lives on this stack frame and the task refers to it, which holds only because
    // the wait keeps the frame alive until the task has run. Called on the loop thread it would
    // block the very loop that has to run the task.
    std::promise<void> done;
    handle.run_on_main_thread([&] { done.set_value(); });
    done.get_future().wait();
  }
  // Declared before the handle, since members are initialised in this order and the handle comes
  // from the app.
  App app;
  AppHandle handle;
  std::thread thread;
  int code = -1;
};

TEST(Builder, InitialisesPluginsInRegistrationOrderAndStopsAtTheFirstFailure) {
  std::vector<std::string> order;
  Builder ok;
  ok.plugin(std::make_unique<OrderPlugin>("a", order))
      .plugin(std::make_unique<OrderPlugin>("b", order))
      .plugin(std::make_unique<OrderPlugin>("c", order));
  ASSERT_TRUE(ok.build(test_context(), std::make_shared<SimWindowHost>()));
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));

  order.clear();
  Builder bad;
  bad.plugin(std::make_unique<OrderPlugin>("a", order))
      .plugin(std::make_unique<OrderPlugin>("b", order, true))
      .plugin(std::make_unique<OrderPlugin>("c", order));
  auto app = bad.build(test_context(), std::make_shared<SimWindowHost>());
  ASSERT_FALSE(app);
  // The framework puts the plugin's name in front of the plugin's own error, so the message tells
  // which one stopped the build.
  EXPECT_EQ(app.error().full(), "initializing plugin b: refused");
  // The refusing plugin b is on the list, c is not: nothing after the first failure is
  // initialised.
  EXPECT_THAT(order, ElementsAre("a", "b"));
}

TEST(Builder, CreatesTheStartWindowsFromTheConfigurationWithTheDefaultIcon) {
  auto host = std::make_shared<SimWindowHost>();
  auto app = Builder().build(test_context(), host);
  ASSERT_TRUE(app);
  // The windows exist as soon as build() returns, before any loop runs. The window later is in the
  // configuration too, but its create_at_start is false.
  EXPECT_THAT(host->window_labels(), ElementsAre("overlay"));
  auto overlay = host->window("overlay");
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(overlay->visible);
  EXPECT_FALSE(overlay->focused);
  EXPECT_THAT(host->webview_labels("overlay"), ElementsAre("overlay"));
  EXPECT_EQ(host->default_icon().rgba, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Showing a window that may not take the focus leaves the focus where it was.
  ASSERT_TRUE(app->handle().get_window("overlay")->show());
  EXPECT_TRUE(host->window("overlay")->visible);
  EXPECT_FALSE(host->window("overlay")->focused);
}

TEST(App, RunsSetupFirstThenPostedTasksAndEndsWithTheRequestedCode) {
  std::vector<std::string> seen;
  Builder b;
  b.setup([&](const AppHandle& app) {
    seen.push_back(app.on_main_thread() ? "setup on main" : "setup elsewhere");
    // Posting from setup does not run the task at once, even though setup is on the main thread:
    // the expected order has ready before task. The app handle is captured by value because the
    // task outlives the setup call.
    app.run_on_main_thread([&seen, app] {
      seen.push_back("task");
      app.exit(7);
    });
    return base::Status{};
  });
  auto app = b.build(test_context(), std::make_shared<SimWindowHost>());
  ASSERT_TRUE(app);
  int code = app->run([&](const AppHandle&, const RunEvent& ev) {
    if (std::holds_alternative<RunReady>(ev)) seen.push_back("ready");
    // The code is optional in the event; -1 would show that a request came without one.
    if (auto* r = std::get_if<ExitRequested>(&ev)) seen.push_back("exit requested " + std::to_string(r->code.value_or(-1)));
    if (std::holds_alternative<Exiting>(ev)) seen.push_back("exiting");
  });
  EXPECT_EQ(code, 7);
  // The exit is announced first with its code and then carried out, and run() returns that same 7.
  // Here the loop runs on the test's own thread, so seen needs no lock.
  EXPECT_THAT(seen, ElementsAre("setup on main", "ready", "task", "exit requested 7", "exiting"));
}

TEST(App, AFailedSetupPanicsWithTheSetupError) {
  Builder b;
  b.setup([](const AppHandle&) -> base::Status { return base::fail(base::Error("no folder").context("loading")); });
  auto app = b.build(test_context(), std::make_shared<SimWindowHost>());
  ASSERT_TRUE(app);
  try {
    app->run({});
    // Reached only if run() comes back normally, which would mean that a failed setup had been
    // ignored.
    FAIL() << "run returned";
  } catch (const base::Panic& p) {
    // The text is built from the outside in: the framework's prefix, the context loading and the
    // original error no folder.
    EXPECT_EQ(p.message().value_or(""), "Failed to setup app: error encountered during setup hook: loading: no folder");
  }
}

TEST(App, WindowEventsReachTheHandlerAndTheRunEvents) {
  auto host = std::make_shared<SimWindowHost>();
  std::mutex mu;
  std::vector<std::string> seen;
  Builder b;
  b.on_window_event([&](const Window& w, const WindowEvent& ev) {
    std::lock_guard lock(mu);
    seen.push_back("handler " + w.label() + " " + std::string(to_text(ev.kind)));
  });
  auto built = b.build(test_context(), host);
  ASSERT_TRUE(built);
  RunningApp app(std::move(*built), [&](const AppHandle&, const RunEvent& ev) {
    if (auto* w = std::get_if<WindowRunEvent>(&ev)) {
      std::lock_guard lock(mu);
      seen.push_back("run " + w->label + " " + std::string(to_text(w->kind)));
    }
  });
  // A close by the user arrives only as a request; the window goes away with the separate
  // destroy() below. Each of the two produces its own event.
  host->user_close("overlay");
  host->destroy("overlay");
  app.settle();
  EXPECT_EQ(app.stop(), 0);
  // For each event the window handler runs before the run-event handler, and both are done with
  // the first event before the second begins.
  EXPECT_THAT(seen, ElementsAre("handler overlay close_requested", "run overlay close_requested",
                                "handler overlay destroyed", "run overlay destroyed"));
  EXPECT_FALSE(host->window("overlay"));
}

TEST(Emit, ReachesEveryWebViewAndInProcessListenersAndRefusesBadNames) {
  auto host = std::make_shared<SimWindowHost>();
  auto built = Builder().build(test_context(), host);
  ASSERT_TRUE(built);
  auto handle = built->handle();
  // Has no URL, so the views are added by hand below. The window main and its view main share a
  // label without a clash; only a second window of that name is refused.
  WindowDefinition main_def;
  main_def.label = "main";
  auto main = handle.create_window(main_def);
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->add_webview(view("main", "index.html")));
  ASSERT_TRUE(main->add_webview(view("morvane", "https://app.example")));
  EXPECT_FALSE(handle.create_window(main_def)) << "labels are unique";

  std::vector<json::Value> heard;  // touched only on the main thread
  handle.listen("auth://status", [&](const json::Value& v) { heard.push_back(v); });
  auto other = handle.listen("auth://other", [&](const json::Value& v) { heard.push_back(v); });
  handle.unlisten(other);
  RunningApp app(std::move(*built));

  json::Value payload = json::Value::object();
  payload.push("loggedIn", false);
  ASSERT_TRUE(handle.emit("auth://status", payload));
  for (auto* view : {"overlay", "main", "morvane"}) {
    // Read straight after emit without settling: the views get the event during the call. The
    // in-process listeners run on the main thread, which is why settle() comes before heard is
    // examined.
    auto events = host->events(view);
    ASSERT_EQ(events.size(), 1u) << view;
    EXPECT_EQ(events[0].name, "auth://status");
    EXPECT_EQ(events[0].payload, payload);
  }
  ASSERT_TRUE(handle.emit("auth://other", json::Value(1)));
  app.settle();
  EXPECT_THAT(heard, ElementsAre(payload));

  // A name needs text on both sides of ://, with no blank and no exclamation mark. These cases
  // leave out one part at a time or add such a character.
  for (auto* bad : {"", "status", "auth://", "://status", "auth://st atus", "auth://status!"}) {
    EXPECT_FALSE(handle.emit(bad, payload)) << bad;
  }
  EXPECT_EQ(host->events("main").size(), 2u) << "only the two good emits arrived";

  // Makes the host's delivery fail from here on, to show that emit passes the host's error on to
  // its caller.
  host->fail("deliver_event", "view gone");
  auto failed = handle.emit("auth://status", payload);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().full(), HasSubstr("view gone"));
  app.stop();
}

struct Core {
  int value = 0;
};
// Is not registered at any point, so the last lookup has a type that the registry does not hold.
struct Other {};

TEST(State, IsFoundByTypeAndAMissingEntryIsTheStateMissingError) {
  auto built = Builder().build(test_context(), std::make_shared<SimWindowHost>());
  ASSERT_TRUE(built);
  auto handle = built->handle();
  // The entry is found by its type alone. The string only names the field in the error message,
  // and the overload with two strings adds the command.
  auto missing = handle.state<Core>("core");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), AppHandle::state_missing_error("core"));
  EXPECT_THAT(missing.error().message(), HasSubstr("`core`"));
  auto for_call = handle.state<Core>("get_settings", "core");
  ASSERT_FALSE(for_call);
  EXPECT_EQ(for_call.error().message(),
            "state not managed for field `core` on command `get_settings`: it must be registered with manage() before use");

  EXPECT_TRUE(handle.manage(std::make_shared<Core>(Core{1})));
  // A second object of the same type is turned down with false and dropped, so the value read back
  // is still 1 and not 2.
  EXPECT_FALSE(handle.manage(std::make_shared<Core>(Core{2}))) << "the first registration stays";
  auto found = handle.state<Core>("core");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->value, 1);
  // This lookup reports a missing entry as a null pointer, where state() returns an error.
  EXPECT_EQ(handle.try_state<Other>(), nullptr);
}

TEST(Invoke, PassesTheCallThroughTheGateToTheHandlerAndAnswersOnce) {
  auto host = std::make_shared<SimWindowHost>();
  std::vector<std::string> handled;
  // Holds a responder beyond the handler's return, which shows that a call may be answered later
  // and from another thread.
  std::optional<Responder> kept;
  Builder b;
  b.invoke_gate([](const AppHandle&, const InvokeCall& call) -> std::optional<std::string> {
     if (call.command == "secret") return "Command secret not allowed by ACL";
     return std::nullopt;
   })
      .invoke_handler([&](const AppHandle& app, InvokeCall& call) {
        // Returning false reports the call as not handled, so a call on the wrong thread would
        // show up as a command that was not found.
        if (!app.on_main_thread()) return false;
        handled.push_back(call.command + "@" + call.webview_label + "/" + call.window_label);
        if (call.command == "echo") {
          EXPECT_TRUE(call.responder.resolve(call.args));
          // The first answer wins: a later one returns false and does not alter what the page
          // received.
          EXPECT_FALSE(call.responder.reject("late")) << "a responder answers once";
          return true;
        }
        if (call.command == "later") {
          kept = call.responder;  // answered from elsewhere
          return true;
        }
        // Claims the call but keeps no responder. When the last one goes away unanswered, the
        // framework supplies an error itself, so the page is not left waiting.
        if (call.command == "silent") return true;  // takes the call and drops it
        if (call.command == "secret") return true;
        // Declines the call, which the framework turns into the answer that the command was not
        // found.
        return false;
      });
  auto built = b.build(test_context(), host);
  ASSERT_TRUE(built);
  RunningApp app(std::move(*built));

  json::Value args = json::Value::object();
  args.push("x", 1);
  auto echo = host->invoke("overlay", "echo", args).get();
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, args);

  auto unknown = host->invoke("overlay", "nope", json::Value::object()).get();
  EXPECT_EQ(error_text(unknown), "command nope not found");

  auto refused = host->invoke("overlay", "secret", json::Value::object()).get();
  EXPECT_EQ(error_text(refused), "Command secret not allowed by ACL");

  auto silent = host->invoke("overlay", "silent", json::Value::object()).get();
  EXPECT_EQ(error_text(silent), "command silent gave no answer");

  auto later = host->invoke("overlay", "later", json::Value::object());
  // Once this returns, the handler has stored the responder, so kept can be read here without a
  // lock.
  app.settle();
  ASSERT_TRUE(kept);
  std::thread([r = *kept] { r.resolve(json::Value("done")); }).join();
  EXPECT_EQ(later.get().value_or(json::Value()), json::Value("done"));

  app.stop();
  // The command secret is absent because the gate answered it. The unknown nope is present: the
  // gate let it through and the handler declined it.
  EXPECT_THAT(handled, ElementsAre("echo@overlay/overlay", "nope@overlay/overlay", "silent@overlay/overlay",
                                   "later@overlay/overlay"));
}

Task<void> failing_task() {
  // Goes through the executor once before failing, so the panic happens in a resumed coroutine and
  // not in the first step of the task.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  base::panic("task gave up");
}

TEST(Tasks, ADetachedTaskThatFailsDoesNotEndTheApplication) {
  log::Capture capture;
  base::install_panic_hook();
  auto built = Builder().build(test_context(), std::make_shared<SimWindowHost>());
  ASSERT_TRUE(built);
  RunningApp app(std::move(*built));
  auto handle = app.handle.spawn(failing_task(), "doomed");
  auto thrower = app.handle.spawn(
      []() -> Task<void> {
        throw std::runtime_error("io broke");
        // Not reached, but its presence makes the lambda a coroutine. Without it the exception
        // would leave the lambda while the argument for spawn is being built, and there would be
        // no task to fail.
        co_return;
      }(),
      "thrower");
  // Waits at least 2 ms per round for up to 500 rounds, about a second, and ends early once both
  // tasks are finished. The assertions below tell a timeout from success.
  for (int i = 0; i < 500 && !(handle.is_finished() && thrower.is_finished()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(handle.is_finished());
  ASSERT_TRUE(thrower.is_finished());

  // The loop and the runtime go on working.
  std::promise<int> later;
  // The promise is passed as a parameter and not captured: the lambda object is a temporary that
  // may be gone while the coroutine still runs, whereas the promise itself stays alive in the
  // test.
  app.handle.spawn(
      [](std::promise<int>& p) -> Task<void> {
        p.set_value(5);
        co_return;
      }(later),
      "fine");
  EXPECT_EQ(later.get_future().get(), 5);
  EXPECT_EQ(app.stop(3), 3);
  // The panic was reported by the hook, the exception by the runtime.
  auto texts = capture.texts();
  EXPECT_THAT(texts, ::testing::Contains(HasSubstr("task gave up")));
  EXPECT_THAT(texts, ::testing::Contains("task thrower failed: io broke"));
}

TEST(Plugins, ASecondInstanceHandsItsArgumentsToTheFirstAndEndsBeforeSetup) {
  // Both plugins share this session, which makes them two instances on the same desktop. The first
  // build claims it, so the order of the two builds decides which one is first.
  auto session = std::make_shared<platform::sim::SimSession>();
  std::promise<std::vector<std::string>> forwarded;
  Builder first_builder;
  first_builder.plugin(std::make_unique<SingleInstancePlugin>(
      std::make_shared<platform::sim::SimSingleInstance>(session),
      [&](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
        EXPECT_TRUE(app.on_main_thread());
        args.push_back(cwd);
        forwarded.set_value(args);
      },
      "/first"));
  auto first = first_builder.build(test_context(), std::make_shared<SimWindowHost>());
  ASSERT_TRUE(first);
  // The first instance needs a running loop, because the forwarded arguments are handed over on
  // its main thread.
  RunningApp running(std::move(*first));

  bool second_setup = false;
  Builder second_builder;
  second_builder
      .plugin(std::make_unique<SingleInstancePlugin>(std::make_shared<platform::sim::SimSingleInstance>(session),
                                                     nullptr, "/second"))
      .args({"morvane", "--hidden"})
      .setup([&](const AppHandle&) {
        second_setup = true;
        return base::Status{};
      });
  auto second_host = std::make_shared<SimWindowHost>();
  auto second = second_builder.build(test_context(), second_host);
  // Being second is not a build failure: the app exists and its plugin can be asked, but no start
  // window was made.
  ASSERT_TRUE(second);
  EXPECT_TRUE(second_host->window_labels().empty()) << "a second instance builds no window";
  ASSERT_TRUE(second->handle().plugin<SingleInstancePlugin>());
  EXPECT_FALSE(second->handle().plugin<SingleInstancePlugin>()->is_first_instance());
  bool second_events = false;
  // Returns 0 at once without a ready or exit event, so code that depends on run events does not
  // see this instance.
  EXPECT_EQ(second->run([&](const AppHandle&, const RunEvent&) { second_events = true; }), 0);
  EXPECT_FALSE(second_setup);
  EXPECT_FALSE(second_events) << "it ends at once";
  // The complete argument list arrives, program name included, and the callback has added the
  // second instance's working directory and not the first's.
  EXPECT_THAT(forwarded.get_future().get(), ElementsAre("morvane", "--hidden", "/second"));
  running.stop();
}

TEST(Plugins, AutostartRegistersUnderTheProductNameWithItsArguments) {
  auto autostart = std::make_shared<platform::sim::SimAutostart>();
  Builder b;
  b.plugin(std::make_unique<AutostartPlugin>(autostart, std::vector<std::string>{"--hidden"}));
  auto app = b.build(test_context(), std::make_shared<SimWindowHost>());
  ASSERT_TRUE(app);
  auto* plugin = app->handle().plugin<AutostartPlugin>();
  ASSERT_TRUE(plugin);
  ASSERT_TRUE(plugin->enable());
  // The entry is stored under product_name from test_context(), with the arguments given to the
  // plugin.
  EXPECT_EQ(autostart->entry("Morvane"), std::vector<std::string>{"--hidden"});
  EXPECT_EQ(plugin->is_enabled().value_or(false), true);
  ASSERT_TRUE(plugin->disable());
  // The fallback is the opposite of the expected value, here and in the check two lines above, so
  // a failed query cannot pass for the right answer.
  EXPECT_EQ(plugin->is_enabled().value_or(true), false);
  autostart->set_failure("access denied");
  auto failed = plugin->enable();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "access denied");
}

TEST(Windows, RequestsChangeTheHostsWindowAndFailWhenItIsGone) {
  auto host = std::make_shared<SimWindowHost>();
  auto app = Builder().build(test_context(), host);
  ASSERT_TRUE(app);
  auto overlay = app->handle().get_window("overlay");
  ASSERT_TRUE(overlay);
  host->set_monitor({0, 0, 2880, 1620, 1.5});
  auto monitor = overlay->current_monitor();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->scale_factor, 1.5);
  ASSERT_TRUE(overlay->set_position({780, 896}));
  ASSERT_TRUE(overlay->set_size({360, 64}));
  ASSERT_TRUE(overlay->set_ignore_cursor_events(true));
  ASSERT_TRUE(overlay->show());
  ASSERT_TRUE(overlay->hide());
  auto w = host->window("overlay");
  EXPECT_EQ(w->position, (LogicalPosition{780, 896}));
  EXPECT_EQ(w->size, (LogicalSize{360, 64}));
  EXPECT_TRUE(w->ignore_cursor);
  EXPECT_FALSE(w->visible);
  // Each request reaches the host once and in the order made. The list starts with the creation
  // during build, and reading the monitor adds no entry.
  EXPECT_THAT(host->calls(), ElementsAre("create_window overlay", "set_position overlay 780,896",
                                         "set_size overlay 360x64", "set_ignore_cursor_events overlay true",
                                         "show overlay", "hide overlay"));
  EXPECT_EQ(overlay->webviews().size(), 1u);
  ASSERT_TRUE(app->handle().get_webview("overlay"));
  EXPECT_EQ(app->handle().get_webview("overlay")->window_label(), "overlay");

  // Only the host refuses here; the window still exists. The error comes back to the caller
  // unchanged.
  host->fail("show", "the window is hung");
  auto hung = overlay->show();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "the window is hung");

  host->destroy("overlay");
  EXPECT_FALSE(app->handle().get_window("overlay"));
  EXPECT_FALSE(app->handle().get_webview("overlay"));
  // The Window object outlives the window it names. Its requests then fail with the label in the
  // text, while fresh lookups by label find nothing.
  auto gone = overlay->hide();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "window not found: overlay");
}

TEST(App, RestartRelaunchesAndExitsWithZeroOrStaysWhenItCannot) {
  struct Case {
    const char* name;
    // Has two levels: no value means that no relauncher is installed, while a value is the status
    // the installed one returns. Staying is expected for both an absent and a failing relauncher.
    std::optional<base::Status> relaunch;  // nullopt: no relauncher
    bool exits;
  };
  const std::vector<Case> cases = {
      {"relaunched", base::Status{}, true},
      {"relaunch failed", base::fail("spawn refused"), false},
      {"no relauncher", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    int relaunched = 0;
    Builder b;
    if (c.relaunch) b.relauncher([&] { ++relaunched; return *c.relaunch; });
    b.setup([](const AppHandle& app) {
      app.restart();
      // Ends the loop with 9 when restart did not ask to exit first.
      app.run_on_main_thread([app] { app.exit(9); });
      return base::Status{};
    });
    auto app = b.build(test_context(), std::make_shared<SimWindowHost>());
    ASSERT_TRUE(app);
    // The exit with 9 is posted after restart() in each case. A result of 0 thus proves that the
    // restart had already asked for the exit, and 9 that it had not.
    EXPECT_EQ(app->run({}), c.exits ? 0 : 9);
    EXPECT_EQ(relaunched, c.relaunch ? 1 : 0);
    // Staying is reported in the log, with a failed and with an absent relauncher alike; a
    // successful relaunch writes no such line.
    EXPECT_EQ(capture.contains("restart failed"), !c.exits);
  }
}

TEST(Plugins, GlobalShortcutEventsReachTheHandlerOnTheMainThread) {
  auto shortcuts = std::make_shared<platform::sim::SimGlobalShortcuts>();
  std::vector<std::pair<platform::Shortcut, platform::ShortcutState>> seen;  // main thread only
  Builder b;
  b.plugin(std::make_unique<GlobalShortcutPlugin>(
      shortcuts, [&](const AppHandle& app, const platform::Shortcut& s, platform::ShortcutState st) {
        EXPECT_TRUE(app.on_main_thread());
        seen.emplace_back(s, st);
      }));
  auto built = b.build(test_context(), std::make_shared<SimWindowHost>());
  ASSERT_TRUE(built);
  RunningApp app(std::move(*built));
  platform::Shortcut f9{platform::shortcut_ctrl, 0x78};
  // Registered on the platform object and not through the plugin. The plugin's handler still hears
  // it, so it receives events for shortcuts whoever registered them.
  ASSERT_TRUE(shortcuts->register_shortcut(f9));
  EXPECT_TRUE(shortcuts->press(f9));
  EXPECT_TRUE(shortcuts->release(f9));
  app.settle();
  // Joins the loop before seen is read, as the handler fills it on that thread without a lock.
  app.stop();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, f9);
  EXPECT_EQ(seen[0].second, platform::ShortcutState::pressed);
  EXPECT_EQ(seen[1].second, platform::ShortcutState::released);
}

}  // namespace
}  // namespace morvane::framework

namespace morvane::framework {
namespace {

// Every way a main-thread handler can throw ends only that handler: the call is answered with an
// error, the loop keeps running and later work is served.
TEST(FailureBoundary, AThrowingHandlerEndsOnlyItsOwnWork) {
  // Reports panics through the log; catching them is the work of the loop, which the rest of the
  // test exercises.
  base::install_panic_hook();
  auto host = std::make_shared<SimWindowHost>();
  std::atomic<int> listener_runs{0};
  Builder b;
  b.invoke_handler([](const AppHandle&, InvokeCall& call) {
     if (call.command == "as_object") {
       (void)call.args.as_object();  // a number here: the JSON layer panics
       call.responder.resolve(nullptr);
       return true;
     }
     if (call.command == "throws") throw std::runtime_error("handler broke");
     if (call.command == "ok") {
       call.responder.resolve(json::Value("fine"));
       return true;
     }
     return false;
   })
      .on_window_event([](const Window&, const WindowEvent&) { throw std::runtime_error("window handler broke"); });
  auto built = b.build(test_context(), host);
  ASSERT_TRUE(built);
  RunningApp app(std::move(*built));
  app.handle.listen("test://boom", [&](const json::Value&) {
    ++listener_runs;
    base::panic("listener gave up");
  });

  // The page gets a general text without the cause, and the same wording for a panic as for an
  // ordinary exception.
  EXPECT_EQ(error_text(host->invoke("overlay", "as_object", json::Value(5)).get()),
            "command as_object failed unexpectedly");
  EXPECT_EQ(error_text(host->invoke("overlay", "throws", json::Value::object()).get()),
            "command throws failed unexpectedly");
  app.handle.run_on_main_thread([] { base::panic("task gave up"); });
  // Runs the throwing window handler. Together with the task above and the listener below, three
  // failures pass through the loop before settle() is answered, which already shows that it still
  // runs.
  host->user_close("overlay");
  ASSERT_TRUE(app.handle.emit("test://boom", nullptr));
  app.settle();
  // The listener ran and failed once; it is not called again for the same event.
  EXPECT_EQ(listener_runs.load(), 1);

  auto ok = host->invoke("overlay", "ok", json::Value::object()).get();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, json::Value("fine"));
  EXPECT_EQ(app.stop(4), 4);
}

// Calls that were queued behind the exit, and calls that arrive after the loop ended, are answered
// with an error rather than left waiting.
TEST(FailureBoundary, CallsQueuedBehindAnExitAreAnswered) {
  auto host = std::make_shared<SimWindowHost>();
  // Two signals in opposite directions: exiting tells the test that the exit has been requested,
  // release lets the blocked handler finish. They fix an order that would otherwise depend on
  // timing.
  std::promise<void> release, exiting;
  std::shared_future<void> released = release.get_future().share();
  Builder b;
  b.invoke_handler([released, &exiting](const AppHandle& app, InvokeCall& call) {
    if (call.command == "block") {
      // The exit does not interrupt the handler that asks for it. This call is still answered
      // normally after the wait.
      app.exit(0);
      exiting.set_value();
      released.wait();  // the next calls queue up behind the exit meanwhile
      call.responder.resolve(nullptr);
      return true;
    }
    call.responder.resolve(json::Value("ran"));
    return true;
  });
  auto built = b.build(test_context(), host);
  ASSERT_TRUE(built);
  std::thread loop([&] { built->run({}); });
  auto blocker = host->invoke("overlay", "block", json::Value::object());
  // Without this wait the calls below could enter the queue ahead of the exit, be run normally and
  // answer with ran.
  exiting.get_future().wait();
  std::vector<std::future<Responder::Answer>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(host->invoke("overlay", "after", json::Value::object()));
  // Only now, with three calls queued, may the loop go on and meet the exit.
  release.set_value();
  ASSERT_TRUE(blocker.get());
  loop.join();
  for (auto& f : queued) EXPECT_EQ(error_text(f.get()), "the application is exiting");
  // Sent after the loop thread has ended, so nothing is left to take it from a queue; the host
  // must still get an answer for it.
  auto late = host->invoke("overlay", "after", json::Value::object()).get();
  EXPECT_EQ(error_text(late), "the application is exiting");
}

}  // namespace
}  // namespace morvane::framework

namespace morvane::framework {
namespace {

json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (auto& [k, m] : members) v.push(k, m);
  return v;
}

// Where pages run, an event reaches a view only while its current document listens to it.
TEST(PageEvents, ReachOnlyViewsWhosePageListensAndGoWithTheDocument) {
  auto host = std::make_shared<SimWindowHost>();
  // Must be on for listeners to matter: in the emit test above, without this setting, each view
  // receives each event.
  host->model_pages(true);
  auto built = Builder().build(test_context(), host);
  ASSERT_TRUE(built);
  RunningApp app(std::move(*built));
  ASSERT_TRUE(app.handle.get_window("overlay")->add_webview(view("side", "index.html")));

  // The answer is the listener's id, which the page must hand back as eventId to stop listening.
  auto id = host->invoke("overlay", "plugin:event|listen", obj({{"event", "dictation://state"}, {"handler", 1}})).get();
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(app.handle.emit("dictation://state", json::Value("listening")));
  // An event without a listener is no error: emit succeeds and the count for overlay stays at one.
  ASSERT_TRUE(app.handle.emit("auth://status", json::Value("nobody listens")));
  EXPECT_EQ(host->events("overlay").size(), 1u);
  EXPECT_TRUE(host->events("side").empty()) << "a view that never listened gets nothing";

  ASSERT_TRUE(host->invoke("overlay", "plugin:event|unlisten", obj({{"event", "dictation://state"}, {"eventId", *id}})).get());
  ASSERT_TRUE(app.handle.emit("dictation://state", json::Value("idle")));
  EXPECT_EQ(host->events("overlay").size(), 1u) << "unlistened";

  // Listens anew in the other view, so that the navigation below has something to clear.
  ASSERT_TRUE(host->invoke("side", "plugin:event|listen", obj({{"event", "dictation://state"}, {"handler", 1}})).get());
  EXPECT_THAT(app.handle.page_listeners(), ElementsAre("side dictation://state"));
  ASSERT_TRUE(host->page_navigates("side", "https://morvane.localhost/other.html"));
  app.settle();
  // The listener belonged to the old document, whose handler ids mean nothing to the next one. The
  // page did not unlisten itself; the navigation removed the entry.
  EXPECT_TRUE(app.handle.page_listeners().empty()) << "a new document starts without listeners";
  EXPECT_EQ(*app.handle.get_webview("side")->url(), "https://morvane.localhost/other.html");
  app.stop();
}

TEST(OwnCommands, AnswerWithTheFrameworksErrorTextsForBadArguments) {
  auto host = std::make_shared<SimWindowHost>();
  auto built = Builder().build(test_context(), host);
  ASSERT_TRUE(built);
  RunningApp app(std::move(*built));
  struct Case {
    std::string command;
    json::Value args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plugin:event|listen", json::Value(7), "command plugin:event|listen missing required key event"},
      {"plugin:event|listen", obj({{"event", 3}}), "invalid args `event` for command `plugin:event|listen`: expected a string"},
      {"plugin:event|listen", obj({{"event", "no separator"}}),
       "invalid args `event` for command `plugin:event|listen`: invalid event name `no separator`"},
      {"plugin:event|unlisten", obj({{"event", "a://b"}}), "command plugin:event|unlisten missing required key eventId"},
      {"plugin:event|unlisten", obj({{"eventId", "one"}}),
       "invalid args `eventId` for command `plugin:event|unlisten`: expected a listener id"},
  };
  // The arguments are checked in steps: a value that is no object, or lacks the key, gives the
  // missing-key text, while a key with a wrong value gives the invalid-args text. For unlisten the
  // id is judged even when the event name is absent.
  for (const auto& c : cases) EXPECT_EQ(error_text(host->invoke("overlay", c.command, c.args).get()), c.error) << c.command;
  auto label = host->invoke("overlay", "plugin:window|label", json::Value::object()).get();
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, json::Value("overlay"));
  app.stop();
}

TEST(Decisions, NavigationAndNewWindowsGoThroughTheViewsHandlers) {
  auto host = std::make_shared<SimWindowHost>();
  std::vector<std::string> loads;
  Builder b;
  b.on_page_load([&](const Webview& v, const PageLoad& load) {
    loads.push_back(v.label() + (load.kind == PageLoadKind::started ? " started " : " finished ") + load.url);
  });
  auto built = b.build(test_context(), host);
  ASSERT_TRUE(built);
  RunningApp app(std::move(*built));
  WebViewDefinition def = view("web", "https://app.example/");
  // Asked before the page moves. A false answer cancels the navigation, so the refused address
  // leaves no entry in loads.
  def.on_navigation = [](std::string_view url) { return url.starts_with("https://app.example/"); };
  def.on_new_window = [](std::string_view url) {
    return url.starts_with("https://app.example/") ? NewWindowDecision::allow : NewWindowDecision::deny;
  };
  ASSERT_TRUE(app.handle.get_window("overlay")->add_webview(def));
  EXPECT_FALSE(host->page_navigates("web", "https://elsewhere.example/"));
  EXPECT_TRUE(host->page_navigates("web", "https://app.example/next"));
  EXPECT_EQ(host->page_opens_window("web", "https://app.example/popup"), NewWindowDecision::allow);
  EXPECT_EQ(host->page_opens_window("web", "mailto:x@y"), NewWindowDecision::deny);
  // The overlay view has no handler for new windows, and the default is to deny, even for an
  // address that the web view would allow.
  EXPECT_EQ(host->page_opens_window("overlay", "https://app.example/"), NewWindowDecision::deny) << "no handler: refused";
  app.settle();
  // Only the accepted navigation is listed, started before finished. The address the view was
  // created with adds nothing here.
  EXPECT_THAT(loads, ElementsAre("web started https://app.example/next", "web finished https://app.example/next"));
  app.stop();
}

}  // namespace
}  // namespace morvane::framework

#include "framework/sim/tray.hpp"

namespace morvane::framework {
namespace {

TEST(Tray, ShowsTheMenuWithCurrentTextsAndDeliversChoicesOnTheMainThread) {
  auto tray = std::make_shared<SimTray>();
  Builder b;
  b.tray_host(tray);
  auto built = b.build(test_context(), std::make_shared<SimWindowHost>());
  ASSERT_TRUE(built);
  RunningApp app(std::move(*built));
  // Copies of a menu item share their text: the definition below holds copies, yet set_text on
  // this pause changes what the tray shows without setting the menu again.
  MenuItem open("open_morvane", "Öppna Morvane"), pause("toggle_pause", "Pausa diktering"), quit("quit", "Avsluta");
  std::vector<std::string> seen;
  auto handler = [&](const AppHandle& h, const TrayEvent& ev) {
    seen.push_back(std::string(h.on_main_thread() ? "main " : "elsewhere ") +
                   (ev.kind == TrayEventKind::menu ? "menu " + ev.item_id : "click"));
    if (ev.item_id == "quit") h.exit(0);
  };
  TrayDefinition def{"morvane-dictate-tray", "Morvane", Image{1, 1, {1, 2, 3, 4}}, {open, pause, quit}, true};
  ASSERT_TRUE(app.handle.create_tray(def, handler));
  // The id is taken by the first icon, so a second creation is refused and the first one stays as
  // it is.
  EXPECT_FALSE(app.handle.create_tray(def, handler)) << "one icon per id";
  EXPECT_THAT(tray->menu_texts("morvane-dictate-tray"), ElementsAre("Öppna Morvane", "Pausa diktering", "Avsluta"));
  pause.set_text("Återuppta diktering");
  EXPECT_THAT(tray->menu_texts("morvane-dictate-tray"), ElementsAre("Öppna Morvane", "Återuppta diktering", "Avsluta"));
  EXPECT_EQ(tray->icon("morvane-dictate-tray")->tooltip, "Morvane");

  tray->click("morvane-dictate-tray");
  EXPECT_TRUE(tray->choose("morvane-dictate-tray", "toggle_pause"));
  // An id that is not in the menu gives false and sends no event, so it does not appear in the
  // list at the end.
  EXPECT_FALSE(tray->choose("morvane-dictate-tray", "nothing"));
  EXPECT_TRUE(tray->choose("morvane-dictate-tray", "quit"));
  // Joins directly and does not use stop(), because choosing quit has already requested the exit
  // from inside the handler.
  app.thread.join();
  EXPECT_EQ(app.code, 0);
  EXPECT_THAT(seen, ElementsAre("main click", "main menu toggle_pause", "main menu quit"));
}

TEST(Tray, CannotBeCreatedWithoutANotificationArea) {
  auto built = Builder().build(test_context(), std::make_shared<SimWindowHost>());
  ASSERT_TRUE(built);
  // No tray host was given to the builder, so the creation returns an error and the application
  // itself stays usable.
  auto st = built->handle().create_tray(TrayDefinition{"t", "T", {}, {}, true}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full(), "no notification area on this desktop");
}

}  // namespace
}  // namespace morvane::framework
