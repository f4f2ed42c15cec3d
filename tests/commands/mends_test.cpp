// The commands that reach the desktop: links and settings pages through the shell's open
// operation only, the real microphone consent, the preview opened off the event loop, and the
// hotkey capture that only listens while the program is in front and ends by itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "commands/hotkey_capture.hpp"
#include "core/controller.hpp"
#include "injection/guard.hpp"
#include "fixture.hpp"
#include "platform/sim/desktop.hpp"

namespace morvane::commands::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Commands take their arguments as one JSON object: with("url", v) gives {"url": v}.
json::Value with(std::string_view key, json::Value v) {
  json::Value args = json::Value::object();
  args.push(std::string(key), std::move(v));
  return args;
}

// The gate is off, so a refusal here comes from the command's own check and not from the
// permission layer.
TEST(OpenUrl, OnlyWholeHttpUrlsReachTheShell) {
  App rig;
  rig.start({.gate = false});
  struct Row {
    const char* url;
    bool opened;
  };
  const std::vector<Row> rows = {
      {"https://www.morvane.test/help", true},
      {"http://localhost:5173/a?b=c#d", true},
      {"https://www.morvane.test/p%20q", true},
      {"HTTPS://www.morvane.test/", false},
      {"Http://www.morvane.test/", false},
      {"javascript:alert(1)", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"ms-settings:privacy", false},
      {"https://www.morvane.test/ & calc.exe", false},
      {"https://www.morvane.test/\"&calc", false},
      {"https://www.morvane.test/?a=1&b=2^3|4", true},  // no interpreter sees it: reaches the browser whole
      {"https://www.morvane.test/\\calc", false},
      {"https://www.morvane.test/\ncalc", false},
      {"http://", false},
      {"https:///nohost", false},
      {"https://user@www.morvane.test/", false},
  };
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    auto got = rig.call("open_url", with("url", json::Value(row.url)));
    if (row.opened) {
      EXPECT_EQ(show(got), "ok null") << row.url;
      expected.emplace_back(row.url);
    } else {
      EXPECT_EQ(show(got), "error only http(s) URLs can be opened") << row.url;
    }
  }
  // Compares the whole list with its order and count, so a URL that was refused in the answer but
  // opened all the same, or one opened twice, fails here.
  EXPECT_EQ(rig.shell->opened_urls(), expected);
  EXPECT_THAT(rig.shell->started_processes(), IsEmpty());

  // Stays switched on to the end of the test. open_url passes the shell's message on to its
  // caller, while the settings call below still answers "ok null".
  rig.shell->fail_open_url(true);
  EXPECT_EQ(show(rig.call("open_url", with("url", json::Value("https://www.morvane.test/")))),
            "error The system cannot find the file specified.");
  // The settings page's failure is only logged.
  EXPECT_EQ(show(rig.call("open_permission_settings", with("panel", json::Value("microphone")))), "ok null");
}

// Only the microphone flag follows the simulated consent; the other two stay true in all three
// states. The answers are compared as text, so the order of the keys counts too.
TEST(PermissionStatus, ReportsTheMicrophoneConsent) {
  App rig;
  rig.start({.gate = false});
  const char* allowed = R"(ok {"microphone":true,"accessibility":true,"inputMonitoring":true})";
  const char* blocked = R"(ok {"microphone":false,"accessibility":true,"inputMonitoring":true})";
  EXPECT_EQ(show(rig.call("get_permission_status")), allowed);
  rig.privacy->set_microphone_consent(platform::Consent::denied);
  EXPECT_EQ(show(rig.call("get_permission_status")), blocked);
  // Unknown counts as allowed: only an explicit denial turns the flag off.
  rig.privacy->set_microphone_consent(platform::Consent::unknown);
  EXPECT_EQ(show(rig.call("get_permission_status")), allowed);
  // substr(3) drops the leading "ok ", which leaves the bare JSON to hold against the writer's own
  // output.
  EXPECT_EQ(json::to_compact(write_permission_status(PermissionStatus{false, true, true})), std::string(blocked).substr(3));
}

// Each test gets a new fixture object, and with it an application, a hold and a count of idle
// events of its own.
struct Preview : ::testing::Test {
  App rig;
  std::shared_ptr<platform::sim::SimHold> hold = std::make_shared<platform::sim::SimHold>();

  // With `blocking` set, opening the device waits in `hold` until the test releases it, so the
  // test decides how long the opening lasts.
  void add_microphone(bool blocking) {
    platform::sim::SimInputDevice mic;
    mic.name = "Mikrofon";
    if (blocking) mic.hold_build = hold;
    rig.audio->add_input(mic);
    rig.audio->set_default_input("Mikrofon");
  }
  bool preview_running() {
    // The slot is also used by the application's threads, so it is read under its own lock.
    std::lock_guard lock(rig.controller->mic_preview.mu);
    return rig.controller->mic_preview.capture.has_value();
  }
  // Counts the idle states sent to the page `main`. The tests use the count as their sign that a
  // preview has ended.
  std::size_t idles() {
    std::size_t n = 0;
    for (const auto& e : rig.events("main", "dictation://state"))
      if (e == R"({"state":"idle"})") ++n;
    return n;
  }
};

TEST_F(Preview, OpensTheMicrophoneWithoutHoldingTheLoop) {
  add_microphone(true);
  rig.start({.gate = false});
  EXPECT_EQ(show(rig.call("start_mic_preview")), "ok null");
  // Waits until the opening has begun. Without this the stop below could arrive before it and test
  // a different case.
  ASSERT_TRUE(hold->wait_reached(1)) << "the device is being opened";
  // The loop answers meanwhile, and a stop is not lost behind the opening device.
  EXPECT_EQ(show(rig.call("app_info")).substr(0, 3), "ok ");
  EXPECT_EQ(show(rig.call("stop_mic_preview")), "ok null");
  // The device finishes opening only now, with the stop already answered. The single idle event
  // shows that the preview was ended and not left running.
  hold->release();
  EXPECT_TRUE(eventually([&] { return idles() == 1; })) << "the opened preview is ended at once";
  EXPECT_FALSE(preview_running());
}

TEST_F(Preview, StartsOnceStopsOnceAndNeverDuringADictation) {
  add_microphone(false);
  rig.start({.gate = false});
  // Sets the flag directly instead of running a dictation. The start still answers "ok null", so
  // only the empty slot shows that no preview began.
  rig.controller->active.store(true);
  EXPECT_EQ(show(rig.call("start_mic_preview")), "ok null");
  EXPECT_EQ(show(rig.call("app_info")).substr(0, 3), "ok ");
  EXPECT_FALSE(preview_running());
  rig.controller->active.store(false);

  EXPECT_EQ(show(rig.call("start_mic_preview")), "ok null");
  ASSERT_TRUE(eventually([&] { return preview_running(); }));
  // A second start during a preview gets the same answer. One stop then empties the slot and gives
  // one idle event, so no second preview was left behind.
  EXPECT_EQ(show(rig.call("start_mic_preview")), "ok null");
  EXPECT_EQ(show(rig.call("stop_mic_preview")), "ok null");
  ASSERT_TRUE(eventually([&] { return idles() == 1; }));
  EXPECT_FALSE(preview_running());
  EXPECT_EQ(show(rig.call("stop_mic_preview")), "ok null");
  // An event that must not come cannot be waited for, so a wrong second idle gets 50 ms of real
  // time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(idles(), 1u) << "no preview ran, so no second idle";
}

TEST_F(Preview, AMicrophoneThatCannotOpenLeavesTheSlotEmpty) {
  platform::sim::SimInputDevice mic;
  mic.name = "Mikrofon";
  // Makes the opening fail. The command has answered "ok null" all the same, so the failure can be
  // seen only in the log.
  mic.build_error = "device busy";
  rig.audio->add_input(mic);
  rig.audio->set_default_input("Mikrofon");
  rig.start({.gate = false});
  // Set up before the call, so that the record cannot be written unseen.
  log::Capture capture;
  EXPECT_EQ(show(rig.call("start_mic_preview")), "ok null");
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : capture.records())
      if (r.text.starts_with("mic preview failed to start: ")) return true;
    return false;
  }));
  EXPECT_FALSE(preview_running());
}

// Each test begins with the program's own window in front. It then moves the focus, presses keys
// through the simulated hooks and turns the clock by hand.
struct Capture : ::testing::Test {
  App rig;
  std::uint32_t own = 0;
  platform::WindowHandle own_window{};
  platform::WindowHandle other_window{};

  void SetUp() override {
    rig.start({.gate = false});
    // Belongs to the current process, which makes it the program's own window; Notepad gets a
    // process of its own.
    own_window = rig.desktop->add_window(rig.desktop->current_process_id(), {.title = "Morvane"});
    auto other = rig.desktop->add_process(R"(C:\Windows\notepad.exe)");
    other_window = rig.desktop->add_window(other, {.title = "Notepad"});
    rig.desktop->focus(own_window);
    // The synthetic-input guard is process-wide and counts from whichever clock used it first (a
    // suite of typing tests in this binary, say): move this clock past its quiet time.
    auto& guard = injection::synthetic_input_guard();
    for (int i = 0; i < 64 && guard.active(rig.clock->now()); ++i) {
      // The min keeps the difference from going below zero once this clock has passed the
      // deadline: deadline 500 and now 200 give 300, now 700 gives 0.
      const auto behind = guard.deadline() - std::min(guard.deadline(), guard.millis(rig.clock->now()));
      // The extra millisecond moves past the deadline, and the factor makes the steps grow: 300
      // behind in the first round advances 301 ms, 0 behind in the second advances 2 ms. After 64
      // rounds the check below decides, and its failure keeps the test body from running.
      rig.clock->advance(std::chrono::milliseconds(behind + 1) * (i + 1));
    }
    ASSERT_FALSE(guard.active(rig.clock->now()));
  }
  // No capture stays armed past its application.
  void TearDown() override { (void)rig.call("cancel_hotkey_capture"); }
  std::vector<std::string> captured(std::string_view view = "main") { return rig.events(view, "hotkey://captured"); }
  // Nothing else of this application waits on the clock: one timer is the capture's time-out
  // (an earlier capture's is dropped when it is replaced).
  void arm() {
    ASSERT_EQ(show(rig.call("start_hotkey_capture")), "ok null");
    // The command's answer alone does not show that the hook is listening. Waiting for the pump
    // and the timer keeps a key press or clock step right after arm() from coming too early.
    ASSERT_TRUE(rig.hooks->wait_for_pumps(1));
    ASSERT_TRUE(eventually([&] { return rig.clock->pending() == 1; })) << "the time-out is armed";
  }
};

TEST_F(Capture, ThePressInTheProgramsWindowBecomesTheHotkey) {
  arm();
  // (Whether the hook or the listener's key poll sees the press first is the listener's race;
  // either way it is captured once.)
  rig.hooks->press_key(65);
  ASSERT_TRUE(eventually([&] { return captured().size() == 1; }));
  EXPECT_THAT(captured(), ElementsAre(R"({"hotkey":"key:65","label":"A"})"));
  // Every page hears it: the framework cannot deliver to the asking view alone yet.
  EXPECT_THAT(captured("morvane"), ElementsAre(R"({"hotkey":"key:65","label":"A"})"));
  rig.clock->advance(hotkey_capture_timeout);
  // The manual clock jumps at once but the threads need real time; a wrong time-out event would
  // arrive during this sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(captured().size(), 1u) << "answered once";
}

TEST_F(Capture, APressInAnotherApplicationEndsItUnseen) {
  arm();
  // The focus moves after arming, so the capture has to look at the window in front when the key
  // is pressed, not only when it starts.
  rig.desktop->focus(other_window);
  EXPECT_EQ(rig.hooks->press_key(65), platform::HookVerdict::pass_on) << "the key reaches its application";
  ASSERT_TRUE(eventually([&] { return captured().size() == 1; }));
  EXPECT_THAT(captured(), ElementsAre(R"({"cancelled":true})"));
  // The capture is over by now: the second key passes as well and adds no event.
  EXPECT_EQ(rig.hooks->press_key(66), platform::HookVerdict::pass_on);
  EXPECT_EQ(captured().size(), 1u);
}

TEST_F(Capture, OnlyArmsWithTheProgramInFront) {
  // arm() is not used because the start is refused here, so there is no pump or timer to wait for.
  rig.desktop->focus(other_window);
  EXPECT_EQ(show(rig.call("start_hotkey_capture")), "error hotkey capture needs a Morvane window in front");
  EXPECT_EQ(rig.hooks->press_key(65), platform::HookVerdict::pass_on);
  EXPECT_THAT(captured(), IsEmpty());
}

TEST_F(Capture, EndsByItselfAfterItsTimeOut) {
  arm();
  // Stops one second short of the time-out, where nothing may be reported. The last second then
  // lands exactly on it, so the capture has to end at the limit and not just after it.
  rig.clock->advance(hotkey_capture_timeout - std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(captured(), IsEmpty());
  rig.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return captured().size() == 1; }));
  EXPECT_THAT(captured(), ElementsAre(R"({"cancelled":true})"));
  EXPECT_EQ(rig.hooks->press_key(65), platform::HookVerdict::pass_on) << "disarmed";
}

TEST_F(Capture, ArmingAgainStartsAFreshTimeOutAndCancelEndsIt) {
  arm();
  // The second capture starts at 20 s. At 35 s the first would have run out, but the second is
  // only 15 s old, so silence shows that the old timer went with its capture.
  rig.clock->advance(std::chrono::seconds(20));
  arm();
  rig.clock->advance(std::chrono::seconds(15));  // past the first capture's time-out
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(captured(), IsEmpty());
  rig.hooks->press_key(65);
  ASSERT_TRUE(eventually([&] { return captured().size() == 1; }));
  EXPECT_THAT(captured(), ElementsAre(R"({"hotkey":"key:65","label":"A"})")) << "still armed";

  // Armed anew because the press above used up the capture. The count of 1 at the end is still
  // that first press.
  arm();
  EXPECT_EQ(show(rig.call("cancel_hotkey_capture")), "ok null");
  EXPECT_EQ(rig.hooks->press_key(66), platform::HookVerdict::pass_on);
  rig.clock->advance(hotkey_capture_timeout);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(captured().size(), 1u) << "a cancelled capture reports nothing more";
}

}  // namespace
}  // namespace morvane::commands::testing
