// The update task on the manual clock, driving the self-update plugin against the update-service
// peer: its two waits, its log lines, the update-ready slot and "update://ready", and every bad
// answer, package and signature leaving nothing installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "fixture.hpp"
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "framework/sim/host.hpp"
#include "shell/update_slot.hpp"
#include "shell/updates.hpp"

namespace morvane::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using framework::testing::package_bytes;
using framework::testing::with_line;
using namespace std::chrono_literals;

// Small enough that a test can serve a package one byte over it, at 65537 bytes.
constexpr std::uint64_t package_limit = 64 * 1024;

// A captured log record without its target, which new_lines() has already checked.
struct Line {
  log::Level level;
  std::string text;
};

// The application runs its loop on a thread of its own while the test thread moves the manual
// clock. The test may look at results only after advance() or wait_for_exit() has returned,
// because the attempt itself runs concurrently.
class UpdateTask : public framework::testing::UpdaterTest {
 protected:
  // The slot is reached through free functions and so outlives a single fixture; clearing it
  // before and after keeps one test's version out of the next.
  UpdateTask() { clear_update_ready(); }
  ~UpdateTask() override {
    // started_ is set only once the loop thread exists, so a start() that stopped at an earlier
    // assertion leaves nothing to abort or join.
    if (started_) {
      task_.abort();
      // The loop is still running here, so the aborted task gets up to 5 s of real time (500 steps
      // of 10 ms) to finish before the loop is told to exit.
      for (int i = 0; i < 500 && !task_.is_finished(); ++i) std::this_thread::sleep_for(10ms);
      handle_->exit(0);
      // The thread must be joined before the members go, since its function uses app_ and
      // exit_code_, and destroying a joinable std::thread ends the process.
      loop_.join();
    }
    clear_update_ready();
  }

  // Builds and runs the application with the self-update plugin (or without it), and starts the
  // update task on the manual clock.
  void start(framework::UpdaterConfig updater, bool with_plugin = true, bool exit_after_install = false) {
    framework::Context ctx;
    ctx.config.product_name = "Morvane";
    ctx.config.identifier = "ai.morvane.test";
    // Each offered version is measured against this one; it also appears in the request path.
    ctx.config.version = "0.3.2";
    ctx.config.updater = std::move(updater);
    framework::UpdaterOptions options = staying_options();
    options.max_package_bytes = package_limit;
    // False keeps the process, and so the task, alive after an installation; true makes the
    // facility end the application through its handle.
    options.exit_after_install = exit_after_install;
    framework::Builder builder;
    if (with_plugin) builder.plugin(std::make_unique<framework::UpdaterPlugin>(net, shell, options));
    auto built = builder.build(std::move(ctx), host);
    ASSERT_TRUE(built) << built.error().full();
    app_.emplace(std::move(*built));
    handle_.emplace(app_->handle());
    framework::WindowDefinition main;
    main.label = "main";
    auto window = handle_->create_window(main);
    ASSERT_TRUE(window);
    // Two views, so that a test can tell an event sent to every view from one sent to the main
    // view alone.
    for (const char* label : {"main", "morvane"}) {
      framework::WebViewDefinition view;
      view.label = label;
      view.url = "index.html";
      ASSERT_TRUE(window->add_webview(view));
    }
    // Listens on the application side, next to the events the host records for the views.
    // Registered before the task is spawned, so no announcement can be missed.
    handle_->listen(std::string(update_ready_event), [this](const json::Value& v) {
      std::lock_guard lock(heard_mutex_);
      heard_.push_back(v);
    });
    loop_ = std::thread([this] { exit_code_ = app_->run({}); });
    started_ = true;
    task_ = handle_->spawn(check_for_update(*handle_, clock), "check_for_update");
    // The clock may move only once the task's wait is registered. A wait that began after the move
    // would count from the later time, and the 20 s and six-hour steps in the tests would no
    // longer fit.
    ASSERT_TRUE(clock->wait_for_pending(1)) << "the task waits before its first attempt";
  }
  void start() { start(config()); }

  // Moves the clock on and waits until the task is waiting again (its attempt, if any, is over).
  void advance(base::Duration d) {
    // A step shorter than the current wait leaves that wait pending, so the check below passes at
    // once. A step that reaches its end lets an attempt run, and the check then holds until the
    // task has begun its next wait.
    clock->advance(d);
    ASSERT_TRUE(clock->wait_for_pending(1, 20s)) << "the task waits again";
    settle();
  }
  // Posts a marker to the loop and blocks until it has run, so that work posted earlier, such as
  // the delivery of events, is done before the test looks. Call it from the test thread with the
  // loop running, or the wait has no end.
  void settle() {
    std::promise<void> done;
    handle_->run_on_main_thread([&] { done.set_value(); });
    done.get_future().wait();
  }

  // The task's lines since the last call, each its level and text; anything not under the
  // application's own target fails the test.
  std::vector<Line> new_lines() {
    std::vector<Line> out;
    auto records = capture_.records();
    // The capture keeps all records, so seen_ marks where the previous call stopped. A test that
    // skips a call gets the older lines together with the new ones.
    for (std::size_t i = seen_; i < records.size(); ++i) {
      EXPECT_EQ(records[i].target, log::root_target) << records[i].text;
      out.push_back({records[i].level, records[i].text});
    }
    seen_ = records.size();
    return out;
  }

  // The loop's exit code once it has ended by itself, or -1 after `real_timeout`.
  int wait_for_exit(std::chrono::milliseconds real_timeout = 10s) {
    // Counts real time in steps of 10 ms, because the loop ends on its own thread and the manual
    // clock says nothing about it.
    for (auto waited = 0ms; exit_code_ == -1 && waited < real_timeout; waited += 10ms) std::this_thread::sleep_for(10ms);
    return exit_code_;
  }
  bool task_finished() const { return task_.is_finished(); }

  std::vector<json::Value> heard() {
    std::lock_guard lock(heard_mutex_);
    return heard_;
  }

  // Shared with the task, which waits on this clock while the test moves it.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<framework::SimWindowHost> host = std::make_shared<framework::SimWindowHost>();

 private:
  // Lives from before start() to the end of the fixture, so lines logged while the application is
  // being built count too.
  log::Capture capture_;
  std::size_t seen_ = 0;
  std::optional<framework::App> app_;
  std::optional<framework::AppHandle> handle_;
  std::thread loop_;
  // Written by the loop thread when run() returns and polled by the test thread, hence atomic; -1
  // means that the loop has not ended.
  std::atomic<int> exit_code_{-1};
  bool started_ = false;
  base::TaskHandle task_;
  // Guards heard_, which the listener fills while the application runs and heard() copies for the
  // test.
  std::mutex heard_mutex_;
  std::vector<json::Value> heard_;
};

json::Value ready_payload(std::string_view version) {
  return json::Value(json::Object{{"version", json::Value(version)}});
}

TEST_F(UpdateTask, NoUpdateLogsNothingAndAsksAgainSixHoursLater) {
  start();
  // 19 s and then 1 s pin the first wait from both sides: nothing at 19 s, exactly one request at
  // 20 s.
  advance(19s);
  EXPECT_THAT(service.checks(), IsEmpty()) << "the first attempt comes 20 s after start";
  advance(1s);
  ASSERT_EQ(service.checks().size(), 1u);
  EXPECT_EQ(service.checks()[0].path, "/v1/update/stable/windows/x86_64/0.3.2");
  // Having no update is the normal answer, so it must leave no trace in the log, the slot or the
  // views.
  EXPECT_THAT(new_lines(), IsEmpty());
  EXPECT_EQ(update_ready(), std::nullopt);
  EXPECT_THAT(host->events("main"), IsEmpty());

  // The same two-sided check for the second wait. The attempt takes no time on the manual clock,
  // so the interval counts from the moment of the first request.
  advance(update_interval - 1s);
  EXPECT_EQ(service.checks().size(), 1u);
  advance(1s);
  EXPECT_EQ(service.checks().size(), 2u);
  EXPECT_THAT(new_lines(), IsEmpty());
  EXPECT_THAT(shell->started_processes(), IsEmpty());
}

TEST_F(UpdateTask, InstallsANewerReleaseAnnouncesItAndInstallsItAgainWhileItIsStillNewer) {
  auto bytes = package_bytes();
  offer("0.4.0", bytes);
  start();
  // One full attempt: check, download, verify and start the installer, after which the task is
  // waiting again.
  advance(first_update_wait);
  auto lines = new_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::info);
  EXPECT_EQ(lines[0].text, "update available \u2014 downloading version=0.4.0");
  EXPECT_EQ(lines[1].level, log::Level::info);
  EXPECT_EQ(lines[1].text, "update installed \u2014 awaiting restart version=0.4.0");
  EXPECT_EQ(update_ready(), "0.4.0");
  for (const char* view : {"main", "morvane"}) {
    auto events = host->events(view);
    ASSERT_EQ(events.size(), 1u) << view;
    EXPECT_EQ(events[0].name, "update://ready");
    EXPECT_EQ(events[0].payload, ready_payload("0.4.0"));
  }
  // The application's own listener gets the event once, however many views there are.
  EXPECT_THAT(heard(), ElementsAre(ready_payload("0.4.0")));
  auto started = shell->started_processes();
  ASSERT_EQ(started.size(), 1u);
  // The stored package is still there to be read, because an installer that was started needs its
  // file.
  EXPECT_EQ(fs::read_file(started[0].program), bytes);

  // The running version is still 0.3.2, so six hours later the same release is installed again.
  advance(update_interval);
  // new_lines() counts only this attempt, two lines again, while the process, download and event
  // lists add up over the whole test and so show 2.
  EXPECT_EQ(new_lines().size(), 2u);
  EXPECT_EQ(shell->started_processes().size(), 2u);
  EXPECT_EQ(service.downloads().size(), 2u);
  EXPECT_EQ(host->events("main").size(), 2u);

  // A later release replaces the version in the slot.
  offer("0.5.0-rc.1", package_bytes(5000));
  advance(update_interval);
  EXPECT_EQ(update_ready(), "0.5.0-rc.1");
  EXPECT_EQ(host->events("morvane").back().payload, ready_payload("0.5.0-rc.1"));
  EXPECT_EQ(shell->started_processes().size(), 3u);
}

TEST_F(UpdateTask, AnInstallerThatReplacesTheProgramEndsTheProcessWithZeroAndTheTask) {
  offer("0.4.0", package_bytes());
  start(config(), true, true);
  // Uses the clock directly: the task does not wait again after this installation, so advance()
  // would fail after its 20 s timeout.
  clock->advance(first_update_wait);
  EXPECT_EQ(wait_for_exit(), 0);
  EXPECT_EQ(shell->started_processes().size(), 1u);
  auto lines = new_lines();
  // The "installed, awaiting restart" line must be missing, since the task ends without reaching
  // the announcement.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "update available \u2014 downloading version=0.4.0");
  EXPECT_EQ(update_ready(), std::nullopt) << "nothing waits for a restart: the installer has taken over";
  // The loop's end and the task's end are seen separately, so the task gets up to 5 s of real time
  // to finish.
  for (int i = 0; i < 500 && !task_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(task_finished());
  EXPECT_EQ(clock->pending(), 0u) << "no further attempt is planned";
}

TEST_F(UpdateTask, WithoutNetworkAtStartOneDebugLineAndTheNextAttemptSixHoursLater) {
  // Port 9 of this machine is expected to have no listener, so the connection is refused without
  // any outside network.
  start({{"http://127.0.0.1:9/v1/update/stable/{{target}}/{{arch}}/{{current_version}}"},
         service.key().configured_key()});
  advance(first_update_wait);
  auto lines = new_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::debug);
  // The logged address has its placeholders filled, so the line shows the request that was really
  // tried.
  EXPECT_THAT(lines[0].text, StartsWith("update check failed: requesting "
                                        "http://127.0.0.1:9/v1/update/stable/windows/x86_64/0.3.2: connecting to"));
  // A failed check brings no earlier retry: nothing more is logged until the full interval has
  // passed.
  advance(update_interval - 1s);
  EXPECT_THAT(new_lines(), IsEmpty());
  advance(1s);
  lines = new_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::debug);
  EXPECT_EQ(update_ready(), std::nullopt);
}

TEST_F(UpdateTask, AnUpdaterThatCannotBeBuiltIsAWarningEverySixHours) {
  // The endpoint is good and only the key is bad, so the warning can come from nothing but the
  // key.
  start({{service.endpoint()}, "not a key"});
  advance(first_update_wait);
  auto lines = new_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].text, "updater unavailable: invalid update public key: invalid base64");
  // The failure does not end the task; the next attempt meets it again and logs one more line.
  advance(update_interval);
  EXPECT_EQ(new_lines().size(), 1u);
  // The updater fails before any request, so the service never hears from it.
  EXPECT_THAT(service.checks(), IsEmpty());
}

TEST_F(UpdateTask, WithoutTheSelfUpdatePluginTheUpdaterIsUnavailable) {
  // The configuration is valid, which leaves the missing plugin as the only cause.
  start(config(), false);
  advance(first_update_wait);
  auto lines = new_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].text, "updater unavailable: the self-update plugin is not installed");
}

TEST_F(UpdateTask, EveryBadAnswerPackageOrSignatureIsOneLineAndInstallsNothing) {
  const auto bytes = package_bytes();
  const auto& key = service.key();
  // A second key pair that the configuration does not know, for a signature that is well formed
  // but made by someone else.
  const peers::SigningKey stranger;
  const auto good_sig = key.sign(bytes);
  const auto url = service.serve_package("good.exe", bytes);
  auto release = [&](std::string_view version, std::string_view u, std::string_view sig) {
    return peers::UpdateService::release_json(version, u, sig);
  };
  // Builds an answer with exactly one field left out, so each "missing field" case fails for that
  // field alone. The signature travels as Base64 of the whole signature text, hence the encoding
  // here.
  auto without = [&](std::string_view field) {
    json::Writer w;
    w.begin_object();
    if (field != "version") w.member("version", "0.4.0");
    if (field != "url") w.member("url", url);
    if (field != "signature") w.member("signature", framework::minisign::base64_encode(good_sig));
    return w.end_object().take();
  };

  struct Case {
    const char* name;
    // Sets what the service will answer; it must run before the clock moves, because the attempt
    // happens inside advance().
    std::function<void()> arrange;
    // Debug for a failure during the check, warn for one after the download was announced. It also
    // decides how many lines the attempt must log.
    log::Level level;
    std::string line;  // the start of the one line the attempt logs
    std::string cause;  // a part of it that names the fault
  };
  const std::string check_failed = "update check failed: ";
  const std::string install_failed = "update install failed: ";
  const std::vector<Case> cases = {
      {"not JSON", [&] { service.offer("<html>update</html>"); }, log::Level::debug,
       check_failed + "invalid update answer: ", "expected value"},
      {"not an object", [&] { service.offer("[\"0.4.0\"]"); }, log::Level::debug,
       check_failed + "invalid update answer: ", "invalid type: sequence"},
      {"no version", [&] { service.offer(without("version")); }, log::Level::debug, check_failed,
       "missing field `version`"},
      {"no package URL", [&] { service.offer(without("url")); }, log::Level::debug, check_failed,
       "missing field `url`"},
      {"no signature", [&] { service.offer(without("signature")); }, log::Level::debug, check_failed,
       "missing field `signature`"},
      {"a version twice",
       [&] { service.offer(R"({"version":"0.4.0","version":"9.0.0","url":"http://127.0.0.1:1/p","signature":"AA=="})"); },
       log::Level::debug, check_failed, "duplicate field `version`"},
      {"a version that is a number", [&] { service.offer(R"({"version":4,"url":"http://127.0.0.1:1/p","signature":"AA=="})"); },
       log::Level::debug, check_failed, "invalid type: integer `4`"},
      {"an older version", [&] { service.offer(release("0.3.1", url, good_sig)); }, log::Level::debug,
       check_failed + "the offered version 0.3.1 is not newer than the running version 0.3.2", ""},
      {"the same version", [&] { service.offer(release("0.3.2", url, good_sig)); }, log::Level::debug,
       check_failed + "the offered version 0.3.2 is not newer than the running version 0.3.2", ""},
      {"a pre-release of the running version", [&] { service.offer(release("0.3.2-rc.9", url, good_sig)); },
       log::Level::debug, check_failed, "not newer"},
      {"a malformed version", [&] { service.offer(release("0.4", url, good_sig)); }, log::Level::debug,
       check_failed + "invalid update answer: invalid version \"0.4\"", ""},
      {"a package URL of another scheme", [&] { service.offer(release("0.4.0", "ftp://127.0.0.1/p.exe", good_sig)); },
       log::Level::debug, check_failed + "invalid update answer: package URL ftp://127.0.0.1/p.exe: ",
       "unsupported scheme ftp"},
      {"a package URL in the clear to another host",
       [&] { service.offer(release("0.4.0", "http://updates.example/p.exe", good_sig)); }, log::Level::debug,
       check_failed, "plain http is allowed only to this machine"},
      {"a signature that is not Base64",
       [&] { service.offer(R"({"version":"0.4.0","url":")" + url + R"(","signature":"%%%"})"); },
       log::Level::debug, check_failed + "invalid update answer: signature: invalid base64", ""},
      {"a service error",
       [&] {
         // A reply that is neither an offer nor "no update" must count as a failed check.
         peers::Reply r;
         r.status = 500;
         service.answer(r);
       },
       log::Level::debug, check_failed, "with status 500"},
      {"a package larger than the limit",
       [&] {
         // Served in full and correctly signed, so the size limit is the only thing that can
         // refuse it: 65537 bytes against 65536.
         auto big = package_bytes(package_limit + 1);
         service.offer(release("0.4.0", service.serve_package("big.exe", big), key.sign(big)));
       },
       log::Level::warn, install_failed + "downloading the package: reading the response: ", "body limit exceeded"},
      {"a package cut short",
       [&] {
         service.offer(release("0.4.0", service.serve_package("short.exe", bytes), good_sig));
         // The answer and signature stay good and only the body stops halfway. Replacing it after
         // the offer is in time, since nothing is fetched until the clock moves.
         service.server().cut_short("GET", "/packages/short.exe", bytes.size() / 2);
       },
       log::Level::warn, install_failed + "downloading the package: reading the response: ", ""},
      {"a package that is not there", [&] { service.offer(release("0.4.0", service.base_url() + "/packages/gone.exe", good_sig)); },
       log::Level::warn, install_failed + "downloading the package: the server answered with status 404", ""},
      {"a signature made with another key", [&] { service.offer(release("0.4.0", url, stranger.sign(bytes))); },
       log::Level::warn,
       install_failed + "verifying the package: signature made with another key: key id " +
           framework::minisign::key_id_text(stranger.key_id()) + ", expected " +
           framework::minisign::key_id_text(key.key_id()),
       ""},
      {"a truncated signature", [&] { service.offer(release("0.4.0", url, good_sig.substr(0, good_sig.size() - 30))); },
       log::Level::warn, install_failed + "verifying the package: invalid signature", ""},
      {"a garbage signature", [&] { service.offer(release("0.4.0", url, "garbage\n")); }, log::Level::warn,
       install_failed + "verifying the package: invalid signature", ""},
      {"a changed trusted comment",
       [&] { service.offer(release("0.4.0", url, with_line(good_sig, 2, "trusted comment: version:9.9.9"))); },
       log::Level::warn, install_failed + "verifying the package: trusted comment verification failed", ""},
      {"a package other than the signed one",
       [&] { service.offer(release("0.4.0", url, key.sign(bytes + "tampered"))); }, log::Level::warn,
       install_failed + "verifying the package: signature verification failed", ""},
  };

  // One application lives through all the cases, which also shows that no failure stops the task
  // or spoils a later attempt.
  start();
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Only the first case follows the start and its 20 s wait; the others each come one interval
    // after the last.
    advance(first ? base::Duration(first_update_wait) : base::Duration(update_interval));
    first = false;
    auto lines = new_lines();
    // A warning case has passed the check, so the "downloading" line comes first and the failure
    // second. A debug case logs the failure alone.
    ASSERT_EQ(lines.size(), c.level == log::Level::warn ? 2u : 1u);
    if (c.level == log::Level::warn) {
      EXPECT_EQ(lines[0].text, "update available \u2014 downloading version=0.4.0");
    }
    EXPECT_EQ(lines.back().level, c.level);
    EXPECT_THAT(lines.back().text, StartsWith(c.line));
    EXPECT_THAT(lines.back().text, HasSubstr(c.cause));
    // This list is never reset, so an installer started by an earlier case would show here too.
    EXPECT_THAT(shell->started_processes(), IsEmpty());
    EXPECT_THAT(temp.entries(), IsEmpty()) << "a package that fails its check is deleted";
    EXPECT_EQ(update_ready(), std::nullopt);
  }
  // Checked once after the loop, as the host keeps the events of all the cases.
  EXPECT_THAT(host->events("main"), IsEmpty());

  // The loop goes on: a good release six hours after the last bad one is installed.
  service.offer(release("0.4.0", url, good_sig));
  advance(update_interval);
  EXPECT_EQ(shell->started_processes().size(), 1u);
  EXPECT_EQ(update_ready(), "0.4.0");
}

}  // namespace
}  // namespace morvane::shell
