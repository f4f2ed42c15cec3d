// Hotkey capture through the raw listener: one event per arming, then disarmed.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "fake_controller.hpp"
#include "hotkey/listener.hpp"
#include "platform/sim/hooks.hpp"

namespace morvane::hotkey {
namespace {

using platform::HookVerdict;
using platform::sim::SimInputHooks;

// Holds one listener on simulated hooks together with the payloads it reports. hooks and guard
// stand before listener because its initializer uses both, and members are built in order of
// declaration.
struct CaptureRig {
  std::shared_ptr<SimInputHooks> hooks = std::make_shared<SimInputHooks>();
  std::atomic<bool> guard{false};
  // The lambda reads guard at the time of the call, so a test can flip it after arming and change
  // how the next press is treated.
  RawListener listener{{hooks, [this] { return guard.load(); }, nullptr}};
  std::mutex mu;
  std::vector<std::string> events;  // compact JSON payloads

  void arm() {
    start_hotkey_capture(listener, [this](const HotkeyCapturedEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(json::to_compact(e.to_json()));
    });
    // A press sent before the hooks are up would miss the capture, so arming waits for the
    // listener's pump. A failed ASSERT_TRUE leaves only arm(), not the test that called it.
    ASSERT_TRUE(hooks->wait_for_pumps(1));
  }
  // Returns a copy made under the lock, so the caller compares a snapshot and never reads events
  // while a callback appends.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }
};

// One press with the exact JSON it must report, and whether the press still reaches applications
// (pass_on) or is swallowed (withhold).
struct CaptureCase {
  const char* name;
  std::function<HookVerdict(SimInputHooks&)> press;
  const char* payload;
  HookVerdict verdict;
};

TEST(HotkeyCapture, NextPressBecomesTheHotkey) {
  // Modifiers and Esc pass on even though they end the capture, while ordinary keys and mouse
  // buttons are withheld. Mouse names are the simulated index plus two: press_button(1) reports
  // mouse:3.
  const CaptureCase cases[] = {
      {"A", [](SimInputHooks& h) { return h.press_key(65); }, R"({"hotkey":"key:65","label":"A"})",
       HookVerdict::withhold},
      {"right ctrl", [](SimInputHooks& h) { return h.press_key(163); },
       R"({"hotkey":"right_ctrl","label":"Höger Ctrl"})", HookVerdict::pass_on},
      {"right alt", [](SimInputHooks& h) { return h.press_key(165); },
       R"({"hotkey":"right_alt","label":"Höger Alt"})", HookVerdict::pass_on},
      {"left shift", [](SimInputHooks& h) { return h.press_key(160); },
       R"({"hotkey":"key:160","label":"Vänster Shift"})", HookVerdict::pass_on},
      {"F13", [](SimInputHooks& h) { return h.press_key(124); }, R"({"hotkey":"key:124","label":"F13"})",
       HookVerdict::withhold},
      {"esc cancels", [](SimInputHooks& h) { return h.press_key(27); }, R"({"cancelled":true})",
       HookVerdict::pass_on},
      {"middle button", [](SimInputHooks& h) { return h.press_button(0); },
       R"({"hotkey":"mouse:2","label":"Mittenknapp"})", HookVerdict::withhold},
      {"first side button", [](SimInputHooks& h) { return h.press_button(1); },
       R"({"hotkey":"mouse:3","label":"Musknapp 3"})", HookVerdict::withhold},
      {"second side button", [](SimInputHooks& h) { return h.press_button(2); },
       R"({"hotkey":"mouse:4","label":"Musknapp 4"})", HookVerdict::withhold},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps held keys and earlier events out of the next one.
    CaptureRig rig;
    rig.arm();
    EXPECT_EQ(c.press(*rig.hooks), c.verdict);
    EXPECT_EQ(rig.seen(), std::vector<std::string>{c.payload});
    EXPECT_FALSE(rig.listener.capture_armed());
    // Disarmed: the next press reaches applications and reports nothing.
    EXPECT_EQ(rig.hooks->press_key(66), HookVerdict::pass_on);
    EXPECT_EQ(rig.seen().size(), 1u);
  }
}

// Unlike the guard, a capture's own filter ends the capture when it says no. The A key, withheld
// in a normal capture, then passes on and the payload is a cancellation.
TEST(HotkeyCapture, APressWhileTheFilterSaysNoEndsItAndPassesOn) {
  const CaptureCase cases[] = {
      {"key", [](SimInputHooks& h) { return h.press_key(65); }, R"({"cancelled":true})", HookVerdict::pass_on},
      {"side button", [](SimInputHooks& h) { return h.press_button(1); }, R"({"cancelled":true})",
       HookVerdict::pass_on},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureRig rig;
    std::atomic<bool> in_front{true};
    start_hotkey_capture(
        rig.listener,
        [&rig](const HotkeyCapturedEvent& e) {
          std::lock_guard lock(rig.mu);
          rig.events.push_back(json::to_compact(e.to_json()));
        },
        [&in_front] { return in_front.load(); });
    ASSERT_TRUE(rig.hooks->wait_for_pumps(1));
    // Flipped only after arming, which shows that the filter is asked at the press and not just
    // when the capture starts.
    in_front.store(false);
    EXPECT_EQ(c.press(*rig.hooks), c.verdict);
    EXPECT_EQ(rig.seen(), std::vector<std::string>{c.payload});
    EXPECT_FALSE(rig.listener.capture_armed());
  }
}

TEST(HotkeyCapture, LogsWhatWasCaptured) {
  // Declared before the rig, so it is destroyed after it and outlives the listener.
  morvane::log::Capture logs;
  CaptureRig rig;
  rig.arm();
  rig.hooks->press_button(2);
  // The button press used up the first arming, so each further capture needs its own. The three
  // captures end in three ways: a button, Esc and an explicit cancel.
  rig.arm();
  rig.hooks->press_key(27);  // stays down: the next capture's first scan takes it as already held
  ASSERT_TRUE(rig.hooks->wait_for_pumps(2));
  rig.arm();
  cancel_hotkey_capture(rig.listener);
  auto texts = logs.texts("morvane_deradez_desktop::hotkey::raw");
  std::erase(texts, "raw hotkey listener starting");  // from the listener thread, at any point
  EXPECT_EQ(texts, (std::vector<std::string>{"hotkey capture started",
                                      "hotkey capture finished: Some(Mouse(4))", "hotkey capture started",
                                      "hotkey capture finished: None", "hotkey capture started",
                                      "hotkey capture cancelled"}));
}

TEST(HotkeyCapture, ReleasesPassOnUntouched) {
  CaptureRig rig;
  rig.arm();
  // Key 66 was never pressed here; its release neither becomes the hotkey nor ends the capture, as
  // the press of 65 then shows.
  EXPECT_EQ(rig.hooks->release_key(66), HookVerdict::pass_on);
  EXPECT_TRUE(rig.seen().empty());
  EXPECT_EQ(rig.hooks->press_key(65), HookVerdict::withhold);
  EXPECT_EQ(rig.hooks->release_key(65), HookVerdict::pass_on);
  EXPECT_EQ(rig.seen().size(), 1u);
}

TEST(HotkeyCapture, CancelEmitsNothingAndPressesGoToTheRulesAgain) {
  testing::Harness harness;
  CaptureRig rig;
  auto controller = std::make_shared<testing::FakeController>(harness);
  // The configured trigger is the very key pressed below, so capture and dispatch compete for it
  // and the controller's calls tell which one won.
  rig.listener.configure_raw_listener(controller, HotkeyTrigger::keycode(65));
  rig.arm();
  EXPECT_EQ(rig.hooks->press_key(65), HookVerdict::withhold);  // captured, not dispatched
  // Ends the first press, so that the later press of 65 counts as a new one.
  rig.hooks->release_key(65);
  controller->drain();
  EXPECT_EQ(controller->joined_calls(), "");
  EXPECT_EQ(rig.seen().size(), 1u);

  rig.arm();
  cancel_hotkey_capture(rig.listener);
  EXPECT_FALSE(rig.listener.capture_armed());
  // The verdict is withhold here as well as during capture, so it cannot tell the two apart; the
  // "start" call and the unchanged event count do.
  EXPECT_EQ(rig.hooks->press_key(65), HookVerdict::withhold);
  controller->drain();
  EXPECT_EQ(controller->joined_calls(), "start");
  EXPECT_EQ(rig.seen().size(), 1u);
}

TEST(HotkeyCapture, PressUnderTheGuardIsWithheldButNotCaptured) {
  CaptureRig rig;
  rig.arm();
  rig.guard = true;
  EXPECT_EQ(rig.hooks->press_key(65), HookVerdict::withhold);
  rig.hooks->release_key(65);
  EXPECT_TRUE(rig.seen().empty());
  // The guarded press does not use up the arming, so the same capture can still take the next
  // press.
  EXPECT_TRUE(rig.listener.capture_armed());
  rig.guard = false;
  // A different key from the guarded one, so the payload proves that 66 was captured and not a
  // late report of 65.
  EXPECT_EQ(rig.hooks->press_key(66), HookVerdict::withhold);
  EXPECT_EQ(rig.seen(), std::vector<std::string>{R"({"hotkey":"key:66","label":"B"})"});
}

TEST(HotkeyCapture, StartingCaptureStartsTheListener) {
  auto hooks = std::make_shared<SimInputHooks>();
  RawListener listener({hooks, nullptr, nullptr});
  // Constructing a listener installs no hook. Starting a capture brings in both the keyboard and
  // the mouse hook, with no trigger configured first.
  EXPECT_FALSE(hooks->keyboard_hook_installed());
  listener.start_hotkey_capture([](const HotkeyCapturedEvent&) {});
  ASSERT_TRUE(hooks->wait_for_pumps(1));
  EXPECT_TRUE(hooks->keyboard_hook_installed());
  EXPECT_TRUE(hooks->mouse_hook_installed());
}

}  // namespace
}  // namespace morvane::hotkey
