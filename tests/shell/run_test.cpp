// The program's start and end: the real executable on the simulated desktop, the run-event lines,
// the plugin order, and the generated context's thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "child.hpp"
#include "temp_dir.hpp"
#include "devstack/web_app.hpp"
#include "framework/plugins.hpp"
#include "framework/sim/host.hpp"
#include "platform/sim/autostart.hpp"
#include "platform/sim/shell.hpp"
#include "platform/sim/single_instance.hpp"
#include "platform/thread.hpp"
#include "sim_program.hpp"
#include "shell/run.hpp"

namespace morvane::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fsys = std::filesystem;

using shell::testing::TempDir;

// Creates the missing parent folders first, so a test can write straight into a fresh TempDir. The
// stream is a temporary that closes at the end of its statement, so the file is complete before a
// child process starts to read it.
void write(const fsys::path& p, std::string_view text) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An empty config_home leaves XDG_CONFIG_HOME out altogether instead of setting it to an empty
// value. The setup-failure test depends on that to get a start with no configuration folder.
std::vector<std::string> base_env(const fsys::path& config_home) {
  // The program's browser loads the web app: never the built-in address from a test.
  std::vector<std::string> env{"NO_COLOR=1", "PATH=/usr/bin:/bin", "MORVANE_APP_URL=http://127.0.0.1:9/"};
  if (!config_home.empty()) env.push_back("XDG_CONFIG_HOME=" + config_home.string());
  // Passes the sanitizer options of the test run on to the child, so both processes run under the
  // same ones.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  return env;
}

// Positions of the lines in `out` that contain each needle, in order; fails when one is missing
// or they come in another order.
void expect_in_order(const std::string& out, const std::vector<std::string>& needles) {
  // The search resumes just past the previous match, so matches cannot overlap, and a needle
  // listed twice must occur twice. The ASSERT leaves only this helper; the calling test goes on
  // after a failure.
  std::size_t at = 0;
  for (auto& n : needles) {
    auto found = out.find(n, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << n << "\n" << out;
    at = found + n.size();
  }
}

// One run of the executable: input is the text fed to its console, code the expected exit status,
// and lines the expected parts of its output in order. The test adds the warning about the
// override file in front of them.
struct ProgramCase {
  const char* name;
  std::string input;
  int code;
  std::vector<std::string> lines;
};

TEST(Program, StartsOnTheSimulatedDesktopAndEndsOnAnExitRequest) {
  // The requested code must show up twice, in the log line and as the process status: "exit 3"
  // gives "code: Some(3)" and status 3, while a plain "quit" counts as code 0.
  const std::vector<ProgramCase> cases = {
      {"quit from the tray", "quit\n", 0,
       {" WARN morvane_deradez_desktop: exit requested (code: Some(0))", " WARN morvane_deradez_desktop: app exiting"}},
      {"exit with a code", "exit 3\n", 3, {"exit requested (code: Some(3))", "app exiting"}},
      {"a destroyed window", "destroy overlay\nquit\n", 0,
       {"window destroyed: overlay", "exit requested (code: Some(0))", "app exiting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto dir = home.path / "ai.morvane.deradez";
    // The exact text matters, spacing included: it is compared byte for byte after the run, so
    // even a rewrite with equal values would be noticed.
    write(dir / "settings.json", R"({"hotkey": "f9", "micGain": 1.7})");
    // A broken override file is reported while the controller loads: setup read this folder.
    write(dir / "injection-profiles.json", "{broken");
    auto r = morvane::testing::run_child(MORVANE_EXECUTABLE, {}, base_env(home.path), c.input);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    auto lines = c.lines;
    // The warning comes from loading, so it has to appear before any line about the exit. It goes
    // into a copy because the case table is const.
    lines.insert(lines.begin(), "ignoring invalid injection-profiles.json: ");
    expect_in_order(r.out, lines);
    EXPECT_THAT(r.out, Not(HasSubstr("\x1b["))) << "NO_COLOR=1 turns colour off";
    // Loading never writes the settings back.
    EXPECT_EQ(fs::read_file(dir / "settings.json").value_or(""), R"({"hotkey": "f9", "micGain": 1.7})");
  }
}

// No settings file is written here, so the hotkey in the log line comes from the program's
// defaults.
TEST(Program, WithTheDefaultRawHotkeyItsListenerHasHooksToWatch) {
  TempDir home;
  auto r = morvane::testing::run_child(MORVANE_EXECUTABLE, {}, base_env(home.path), "quit\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_in_order(r.out, {"raw hotkey target set: RightCtrl", "app exiting"});
  // "runtime error" is the wording of the undefined-behaviour sanitizer, which can report on
  // stderr without changing the exit status; the check on the status alone would miss it.
  EXPECT_THAT(r.err, Not(HasSubstr("runtime error"))) << r.err;
}

TEST(Program, ShowsTheWebAppPeerInItsMainWindowAndQuits) {
  TempDir home;
  devstack::WebAppPeer peer;
  auto env = base_env(home.path);
  // The address from base_env is removed before the peer's is added, so the environment holds the
  // variable once and the result does not hang on which duplicate a lookup finds first.
  std::erase_if(env, [](const std::string& v) { return v.starts_with("MORVANE_APP_URL="); });
  env.push_back("MORVANE_APP_URL=" + peer.url());
  env.push_back("MORVANE_ACCOUNT_URL=http://127.0.0.1:9");
  auto shot = home.path / "morvane.png";
  auto r = morvane::testing::run_child(MORVANE_EXECUTABLE, {}, env, "screenshot morvane " + shot.string() + "\nquit\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("screenshot of morvane written to")) << r.err;
  // These are the first six bytes of the PNG signature. A picture that was not written reads as
  // empty text and fails the expectation.
  EXPECT_TRUE(fs::read_file(shot).value_or("").starts_with("\x89PNG\r\n")) << "a PNG picture of the web-app view";
  auto requests = peer.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/"), requests.end()) << "the view loaded the web app";
  expect_in_order(r.out, {"exit requested (code: Some(0))", "app exiting"});
}

TEST(Program, ASecondStartHandsItsLinkToTheRunningOneAndEndsWithZero) {
  TempDir home;
  const auto env = base_env(home.path);
  // Started hidden, so that a main window shown later on can be put down to the second start.
  morvane::testing::RunningChild first(MORVANE_EXECUTABLE, {"--hidden"}, env);
  // Setup has run (the single-instance slot is claimed before it) once the hotkey is in place.
  ASSERT_TRUE(first.wait_out("raw hotkey target set: ")) << first.so_far().out << first.so_far().err;
  // The console must confirm that it listens before the second start runs; otherwise the link's
  // event could pass before anyone prints it.
  first.send("listen deep-link://new-url\n");
  ASSERT_TRUE(first.wait_err("sim console: listening to deep-link://new-url\n")) << first.so_far().err;
  first.send("visible main\n");
  ASSERT_TRUE(first.wait_err("sim console: window main is hidden\n")) << first.so_far().err;

  // Hostile arguments beside the link are only handed over.
  auto second = morvane::testing::run_child(
      MORVANE_EXECUTABLE, {"morvane-dictate://open/x?a=1&b=2", "--hidden", "$(touch pwned);|&"}, env, "");
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_THAT(second.out, Not(HasSubstr("raw hotkey target set"))) << "the second start never sets up";
  // A shell that expanded the last argument would run the touch command and leave this file in the
  // working directory.
  EXPECT_FALSE(fsys::exists("pwned"));

  // The payload is a JSON array printed as a JSON string, hence the escaped quotes. It holds the
  // link alone: "--hidden" and the shell text beside it are not in the list.
  EXPECT_TRUE(first.wait_err(R"(sim console: deep-link://new-url "[\"morvane-dictate://open/x?a=1&b=2\"]")"))
      << first.so_far().err;
  first.send("visible main\n");
  EXPECT_TRUE(first.wait_err("sim console: window main is shown\n")) << "the second start brought the window forward\n"
                                                                   << first.so_far().err;
  first.send("quit\n");
  auto r = first.finish();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_in_order(r.out, {"exit requested (code: Some(0))", "app exiting"});

  // The slot is free again: the next start is a first one of its own.
  auto third = morvane::testing::run_child(MORVANE_EXECUTABLE, {"--hidden"}, env, "quit\n");
  EXPECT_EQ(third.exit_code, 0) << third.out << third.err;
  EXPECT_THAT(third.out, HasSubstr("raw hotkey target set: "));
}

TEST(Program, WithoutAConfigurationFolderSetupFailsAndTheProcessEndsWith101) {
  auto r = morvane::testing::run_child(MORVANE_EXECUTABLE, {}, base_env({}), "quit\n");
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_THAT(r.err, HasSubstr("PANIC at "));
  EXPECT_THAT(r.err, HasSubstr(":\nFailed to setup app: error encountered during setup hook: no platform config directory\n"));
  // Setup fails before the run loop could act on the "quit" in the input, so the usual closing
  // line must be absent.
  EXPECT_THAT(r.out, Not(HasSubstr("app exiting")));
}

// Gives run() a desktop made of simulated parts for use inside the test process. The shell keeps
// its concrete type until its folder is set, and only then goes into the platform. The host is a
// SimWindowHost, which the failed-build test relies on when it casts it back.
Desktop sim_desktop(const fsys::path& roaming) {
  Desktop d;
  d.host = std::make_shared<framework::SimWindowHost>();
  auto shell = std::make_shared<platform::sim::SimShell>();
  shell->set_roaming_app_data(roaming);
  d.platform.shell = shell;
  d.platform.autostart = std::make_shared<platform::sim::SimAutostart>();
  d.platform.single_instance = std::make_shared<platform::sim::SimSingleInstance>();
  return d;
}

// The statement runs in a child process, so std::exit and the panic end that child and not the
// test run. The "threadsafe" style starts the test binary afresh for it, which matters because the
// program starts threads. The expected size is 8 * 1024 * 1024 = 8388608 bytes.
TEST(ProgramDeathTest, TheContextIsBuiltOnAnEightMebibyteThreadAndItsPanicEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir home;
  EXPECT_EXIT(
      {
        auto d = sim_desktop(home.path);
        d.build_context = [](framework::AssetTable) -> framework::Context {
          // Runs inside the builder, so the figures are those of the thread that builds the
          // context. They go to stderr because EXPECT_EXIT matches its pattern against that
          // stream.
          std::fprintf(stderr, "stack=%zu name=%s\n", platform::current_thread_stack_size(),
                       platform::current_thread_name().c_str());
          base::panic("no context today");
        };
        std::exit(run(std::move(d)));
      },
      ::testing::ExitedWithCode(101),
      "stack=8388608 name=morvane-context\n(.|\n)*no context today\n(.|\n)*the generated application context "
      "panicked during creation");
}

TEST(ProgramDeathTest, TheContextIsBuiltAroundTheEmbeddedFrontEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir home;
  EXPECT_EXIT(
      {
        auto d = sim_desktop(home.path);
        d.build_context = [](framework::AssetTable assets) -> framework::Context {
          bool index = false;
          // The index page counts only with non-empty Brotli data; once found, the flag stays true
          // for the remaining files.
          for (const auto& f : assets.files) index = index || (f.path == "/index.html" && !f.brotli.empty());
          std::fprintf(stderr, "files=%zu hashes=%zu index=%d\n", assets.files.size(), assets.script_hashes.size(),
                       index ? 1 : 0);
          // Ends the process once the counts are printed, so no context has to be made. The
          // pattern holds exact counts, so adding or removing an embedded file or a script hash
          // means changing it too.
          base::panic("seen");
        };
        std::exit(run(std::move(d)));
      },
      ::testing::ExitedWithCode(101), "files=6 hashes=4 index=1\n");
}

// The failure is planted in the host before the desktop is moved into run(). The report then shows
// each layer's wording around the cause: the failed build, the window being created, and "no
// display".
TEST(ProgramDeathTest, AFailedBuildEndsWith101AfterItsPanicReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir home;
  EXPECT_EXIT(
      {
        auto d = sim_desktop(home.path);
        std::static_pointer_cast<framework::SimWindowHost>(d.host)->fail("create_window", "no display");
        std::exit(run(std::move(d)));
      },
      ::testing::ExitedWithCode(101), "PANIC at .*:\nerror while building Morvane: creating window overlay: no display\n");
}

// The program's own wiring: its pages' calls pass the permission layer, then reach the dispatcher.
TEST(ProgramDeathTest, PageCallsPassThePermissionLayerThenTheDispatcher) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir home;
  EXPECT_EXIT(
      {
        auto shell = std::make_shared<platform::sim::SimShell>();
        shell->set_roaming_app_data(home.path);
        auto host = std::make_shared<framework::SimWindowHost>();
        auto d = testing::simulated_desktop(host, shell, base::system_clock());
        d.on_built = [host](const framework::AppHandle& app) {
          // A page on its own thread, as the real host's are: each call waits for its answer.
          std::thread([host, app] {
            // "logout" is refused by the permission layer. The pair "get_settings" and
            // "Get_settings" shows that names are matched by case: the first is answered, the
            // second is refused.
            for (const char* command : {"app_info", "logout", "get_settings", "Get_settings"}) {
              auto answer = host->invoke("overlay", command, json::Value::object()).get();
              // An answer with a version shows it, any other success becomes "ok", and a refusal
              // shows its error text, so each call gives one line for the pattern.
              std::string shown = answer ? (answer->is_object() && answer->find("version") ? "version " + answer->find("version")->as_string() : "ok")
                                         : answer.error();
              std::fprintf(stderr, "%s: %s\n", command, shown.c_str());
            }
            // Each get() above waits for its answer, so the exit is asked for only after all four
            // lines are written. The thread holds its own copies of host and app because it
            // outlives the on_built call.
            app.exit(0);
          }).detach();
        };
        std::exit(run(std::move(d)));
      },
      ::testing::ExitedWithCode(0),
      "app_info: version 0.3.2\nlogout: Command logout not allowed by ACL\nget_settings: ok\n"
      "Get_settings: Command Get_settings not allowed by ACL\n");
}

TEST(ProgramPlugins, AreRegisteredInTheirFixedOrder) {
  TempDir home;
  auto d = sim_desktop(home.path);
  std::vector<std::string> names;
  for (auto& p : program_plugins(d)) names.emplace_back(p->name());
  EXPECT_THAT(names, ElementsAre("single-instance", "autostart", "updater", "deep-link", "global-shortcut"));
  auto plugins = program_plugins(d);
  // Index 1 follows from the order checked above. If another plugin stood there, the cast would
  // give null and the ASSERT would stop the test before the pointer is used.
  auto* autostart = dynamic_cast<framework::AutostartPlugin*>(plugins[1].get());
  ASSERT_TRUE(autostart);
  EXPECT_THAT(autostart->launch_args(), ElementsAre("--hidden"));
}

// Of the window events tried, only the destroyed one logs; a close request and the ready event
// must leave the log empty.
TEST(RunEvents, LogTheirLinesAtWarnAndNothingElse) {
  struct Case {
    framework::RunEvent event;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {framework::ExitRequested{0}, {"exit requested (code: Some(0))"}},
      {framework::ExitRequested{std::nullopt}, {"exit requested (code: None)"}},
      {framework::ExitRequested{-2}, {"exit requested (code: Some(-2))"}},
      {framework::Exiting{}, {"app exiting"}},
      {framework::WindowRunEvent{"main", framework::WindowEventKind::destroyed}, {"window destroyed: main"}},
      {framework::WindowRunEvent{"main", framework::WindowEventKind::close_requested}, {}},
      {framework::RunReady{}, {}},
  };
  // The application is built only to obtain a handle: the events are passed straight to
  // on_run_event, without a run loop.
  auto built = framework::Builder().build(framework::Context{}, std::make_shared<framework::SimWindowHost>());
  ASSERT_TRUE(built);
  for (const auto& c : cases) {
    // A new capture for each case keeps the lines of earlier events out of the comparison.
    log::Capture capture;
    on_run_event(built->handle(), c.event);
    EXPECT_EQ(capture.texts(), c.lines);
    for (auto& r : capture.records()) {
      EXPECT_EQ(r.level, log::Level::warn);
      EXPECT_EQ(r.target, "morvane_deradez_desktop");
    }
  }
}

TEST(ContextThread, HasTheAskedStackAndAsMuchOfItsNameAsFits) {
  struct Case {
    std::string name;
    std::string held;
  };
  // The limit counts bytes, not characters. The nine letters of the third name take two bytes
  // each, and a cut at 15 would split the eighth, so seven letters, 14 bytes, are kept.
  const std::vector<Case> cases = {
      {"morvane-context", "morvane-context"},      // exactly 15 bytes
      {"raw-hotkey-listener", "raw-hotkey-list"},  // cut to 15
      {"åäöåäöåäö", "åäöåäöå"},                    // 18 bytes: never half a character
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::system_thread_name(c.name), c.held) << c.name;
  }
  std::size_t stack = 0;
  std::string name;
  // The thread writes to the test's locals by reference; they may be read only after join(), which
  // also guarantees that the writes are visible.
  auto t = platform::spawn_thread("morvane-context", context_stack_size, [&] {
    stack = platform::current_thread_stack_size();
    name = platform::current_thread_name();
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(stack, 8'388'608u);
  EXPECT_EQ(name, "morvane-context");

  // One byte is below the smallest stack the system accepts. The refusal comes back as an error
  // value carrying the system's text, and no thread is there to join.
  auto refused = platform::spawn_thread("too-small", 1, [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid argument");
}

}  // namespace
}  // namespace morvane::shell
