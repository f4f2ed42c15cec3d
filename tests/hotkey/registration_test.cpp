// Accelerator parsing, registering the dictation hotkey, the global-shortcut handler and the
// conflict probe, against the simulated global shortcuts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fake_controller.hpp"
#include "hotkey/registration.hpp"
#include "platform/sim/hooks.hpp"

namespace morvane::hotkey {
namespace {

using platform::Shortcut;
using platform::ShortcutState;
using platform::sim::SimGlobalShortcuts;
using platform::sim::SimInputHooks;
using namespace platform;

TEST(ParseAccelerator, AcceptedForms) {
  struct Case {
    const char* text;
    Shortcut want;
  };
  // Parts may have blanks around them and any letter case, and letters come out as capitals.
  // Function keys count up from 112, so F9 is 112 + 8 = 120 and F24 is 112 + 23 = 135; numpad3 is
  // 96 + 3 = 99. A repeated modifier adds nothing.
  const Case cases[] = {
      {"ctrl+shift+d", {shortcut_ctrl | shortcut_shift, 'D'}},
      {"Control + Alt + Space", {shortcut_ctrl | shortcut_alt, 32}},
      {"CommandOrControl+Shift+KeyK", {shortcut_ctrl | shortcut_shift, 'K'}},
      {"super+1", {shortcut_super, '1'}},
      {"alt+Digit7", {shortcut_alt, '7'}},
      {"F9", {0, 120}},
      {"shift+f24", {shortcut_shift, 135}},
      {"ctrl+numpad3", {shortcut_ctrl, 99}},
      {"ctrl+PageDown", {shortcut_ctrl, 34}},
      {"alt+/", {shortcut_alt, 191}},
      {"ctrl+ctrl+x", {shortcut_ctrl, 'X'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_accelerator(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseAccelerator, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Only the last part may be the key, so "d+ctrl" complains about d as a modifier. Errors about
  // the shape quote the whole text, those about an unknown name just that part. f0 and f25 lie
  // just outside the valid f1 to f24, and right-ctrl with a hyphen is not the raw trigger
  // right_ctrl.
  const Case cases[] = {
      {"", "empty accelerator"},
      {"  ", "empty accelerator"},
      {"ctrl+", "empty part in accelerator `ctrl+`"},
      {"ctrl++d", "empty part in accelerator `ctrl++d`"},
      {"ctrl+shift", "accelerator `ctrl+shift` has no key"},
      {"hyper+d", "unknown modifier `hyper`"},
      {"d+ctrl", "unknown modifier `d`"},
      {"ctrl+foo", "unknown key `foo`"},
      {"ctrl+f25", "unknown key `f25`"},
      {"ctrl+f0", "unknown key `f0`"},
      {"right-ctrl", "unknown key `right-ctrl`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_accelerator(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Member order matters: the registration is built from the listener and the shortcuts, so both
// must be declared before it, and the harness comes before the controller that refers to it.
struct RegRig {
  testing::Harness harness;
  std::shared_ptr<SimInputHooks> hooks = std::make_shared<SimInputHooks>();
  std::shared_ptr<SimGlobalShortcuts> shortcuts = std::make_shared<SimGlobalShortcuts>();
  std::shared_ptr<testing::FakeController> controller = std::make_shared<testing::FakeController>(harness);
  RawListener listener{{hooks, nullptr, nullptr}};
  HotkeyRegistration registration{listener, shortcuts};

  RegRig() {
    // The handler captures this, so a rig must stay where it was built and not be copied or moved.
    shortcuts->set_handler([this](const Shortcut& s, ShortcutState st) {
      registration.on_global_shortcut(controller, s, st);
    });
  }
};

const Shortcut ctrl_shift_d{shortcut_ctrl | shortcut_shift, 'D'};
const Shortcut ctrl_alt_k{shortcut_ctrl | shortcut_alt, 'K'};

TEST(RegisterHotkey, RawTriggerUnregistersTheAccelerator) {
  RegRig rig;
  ASSERT_TRUE(rig.registration.register_hotkey(rig.controller, "ctrl+shift+d"));
  EXPECT_EQ(rig.shortcuts->registered(), std::vector<Shortcut>{ctrl_shift_d});
  // An accelerator and a raw trigger exclude each other: registering one kind clears the other.
  EXPECT_FALSE(rig.listener.current_raw_trigger());

  ASSERT_TRUE(rig.registration.register_hotkey(rig.controller, "right_ctrl"));
  EXPECT_TRUE(rig.shortcuts->registered().empty());
  EXPECT_FALSE(rig.registration.registered_shortcut());
  EXPECT_EQ(rig.listener.current_raw_trigger(), HotkeyTrigger::right_ctrl());
  EXPECT_FALSE(rig.shortcuts->press(ctrl_shift_d));  // nothing reaches the handler any more
}

TEST(RegisterHotkey, InvalidAcceleratorKeepsThePreviousAcceleratorButClearsTheRawTarget) {
  RegRig rig;
  ASSERT_TRUE(rig.registration.register_hotkey(rig.controller, "ctrl+shift+d"));
  // The leading blank is deliberate: the message quotes the hotkey exactly as it was given.
  auto bad = rig.registration.register_hotkey(rig.controller, " ctrl+foo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid hotkey ' ctrl+foo': unknown key `foo`");
  // Parsing fails before the old accelerator is touched, so that one goes on working.
  EXPECT_EQ(rig.registration.registered_shortcut(), ctrl_shift_d);

  // Switching to a raw trigger drops ctrl+shift+d, and the failed call after it does not bring it
  // back. The raw target is cleared although the new text is invalid, so the user ends up with no
  // hotkey at all.
  ASSERT_TRUE(rig.registration.register_hotkey(rig.controller, "key:65"));
  ASSERT_FALSE(rig.registration.register_hotkey(rig.controller, "ctrl+foo"));
  EXPECT_FALSE(rig.listener.current_raw_trigger());
  EXPECT_FALSE(rig.registration.registered_shortcut());
}

TEST(RegisterHotkey, AcceleratorHeldElsewhereLeavesNoneRegistered) {
  RegRig rig;
  rig.shortcuts->take_by_other_application(ctrl_alt_k);
  ASSERT_TRUE(rig.registration.register_hotkey(rig.controller, "ctrl+shift+d"));
  // This text parses, so the old accelerator is given up before the system refuses the new one.
  // That is why nothing stays registered here, unlike after a parse error.
  auto taken = rig.registration.register_hotkey(rig.controller, "Ctrl+Alt+K");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "registering hotkey 'Ctrl+Alt+K' failed: Hot key is already registered.");
  EXPECT_FALSE(rig.registration.registered_shortcut());
  EXPECT_TRUE(rig.shortcuts->registered().empty());
}

TEST(RegisterHotkey, SameAcceleratorAgainIsRegisteredAnew) {
  RegRig rig;
  ASSERT_TRUE(rig.registration.register_hotkey(rig.controller, "ctrl+shift+d"));
  ASSERT_TRUE(rig.registration.register_hotkey(rig.controller, "ctrl+shift+d"));
  // Entries read as sign, modifiers, key: ctrl and shift together are 0x6 and 'D' is 68. The old
  // registration has to go before the same one is made again.
  EXPECT_EQ(rig.shortcuts->history(), (std::vector<std::string>{"+0x6+68", "-0x6+68", "+0x6+68"}));
}

TEST(GlobalShortcut, PressAndReleaseDriveTheRules) {
  RegRig rig;
  ASSERT_TRUE(rig.registration.register_hotkey(rig.controller, "ctrl+shift+d"));
  EXPECT_TRUE(rig.shortcuts->press(ctrl_shift_d));
  // 600 ms is past the 400 ms tap limit, so the release stops at once; after a shorter hold the
  // stop would still be waiting when the calls are compared.
  rig.controller->advance(std::chrono::milliseconds(600));
  EXPECT_TRUE(rig.shortcuts->release(ctrl_shift_d));
  rig.controller->drain();
  EXPECT_EQ(rig.controller->joined_calls(), "start,stop");
}

TEST(GlobalShortcut, PausedOrForeignShortcutsDoNothing) {
  RegRig rig;
  ASSERT_TRUE(rig.registration.register_hotkey(rig.controller, "ctrl+shift+d"));
  rig.controller->set_paused(true);
  rig.shortcuts->press(ctrl_shift_d);
  rig.shortcuts->release(ctrl_shift_d);
  // Resumed before the next part, so that a foreign shortcut is ignored for what it is and not
  // because of the pause.
  rig.controller->set_paused(false);
  // Registered with the system but not the dictation hotkey (as during a probe).
  ASSERT_TRUE(rig.shortcuts->register_shortcut(ctrl_alt_k));
  rig.shortcuts->press(ctrl_alt_k);
  rig.shortcuts->release(ctrl_alt_k);
  // The right shortcut but no controller: the handler must return without using the pointer.
  rig.registration.on_global_shortcut(nullptr, ctrl_shift_d, ShortcutState::pressed);
  rig.controller->drain();
  // One check covers all three parts, since any of them would have left a call in the list.
  EXPECT_EQ(rig.controller->joined_calls(), "");
}

TEST(HotkeyConflicts, Answers) {
  RegRig rig;
  rig.shortcuts->take_by_other_application(ctrl_alt_k);
  ASSERT_TRUE(rig.registration.register_hotkey(rig.controller, "ctrl+shift+d"));
  // Taken after the setup, so the "+" of ctrl+shift+d is not counted against the first case.
  auto history_before = rig.shortcuts->history().size();
  struct Case {
    const char* hotkey;
    std::vector<std::string> want;
    std::size_t history_entries;  // trial registrations leave a "+" and a "-"
  };
  // Only a valid accelerator that is free leaves a trace, because the probe registers it and takes
  // it back. Raw triggers, the current hotkey, invalid text and a shortcut held elsewhere add no
  // entries.
  const Case cases[] = {
      {"right_ctrl", {}, 0},
      {"key:65", {}, 0},
      {"ctrl+shift+d", {}, 0},  // the system's own hotkey
      {"ctrl+nope", {"invalid"}, 0},
      {"ctrl+alt+k", {"in_use"}, 0},
      {"alt+f7", {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey);
    EXPECT_EQ(rig.registration.capture_hotkey_conflicts(c.hotkey), c.want);
    EXPECT_EQ(rig.shortcuts->history().size(), history_before + c.history_entries);
    // The baseline moves on with each case, so the expected number is what that one probe added:
    // the history holds 1 entry until alt+f7 brings it to 3.
    history_before = rig.shortcuts->history().size();
    // A probe must leave the working hotkey registered and its own trial gone, whatever the answer
    // was.
    EXPECT_EQ(rig.registration.registered_shortcut(), ctrl_shift_d);
    EXPECT_EQ(rig.shortcuts->registered(), std::vector<Shortcut>{ctrl_shift_d});
  }
  EXPECT_EQ(json::to_compact(conflicts_json({"in_use"})), R"({"conflicts":["in_use"]})");
  // No conflicts still gives the key with an empty array, not a missing key or null.
  EXPECT_EQ(json::to_compact(conflicts_json({})), R"({"conflicts":[]})");
}

}  // namespace
}  // namespace morvane::hotkey
