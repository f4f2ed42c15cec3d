// The hotkey paths of a real dictation: the simulated hook or the global-shortcut facility ->
// the raw listener or the accelerator registration -> the press rules -> start and stop on the
// controller -> gateway -> text in the notepad.

#include <gmock/gmock.h>
#include <gtest/gtest.h>



#include "core/dictation.hpp"
#include "core/skipping_clock.hpp"
#include "devstack/desktop_rig.hpp"
#include "devstack/devstack.hpp"

namespace morvane::core {
namespace {

using namespace std::chrono_literals;
using devstack::DesktopRig;

// Runs one parameterised test body over a table of hotkey triggers in both hold and toggle mode. A
// table row pairs the hotkey string written into the settings with closures that press and release
// it on the rig; the test parameter supplies the row index and the mode. The gateway stack must
// exist before the rig, whose options take their token and URL from it, and the test drives the
// same clock it hands to the rig.
struct Trigger {
  const char* name;
  const char* hotkey;
  std::function<void(DesktopRig&)> down;
  std::function<void(DesktopRig&)> up;
};

// Has to name the same combination as the "ctrl+shift+d" string in the table, because the chord
// closures expect the facility to accept exactly this shortcut.
constexpr platform::Shortcut ctrl_shift_d{platform::shortcut_ctrl | platform::shortcut_shift, 0x44};

const std::vector<Trigger>& triggers() {
  static const std::vector<Trigger> t = {
      {"raw key", "right_ctrl", [](DesktopRig& r) { r.hooks->press_key(0xA3); },
       [](DesktopRig& r) { r.hooks->release_key(0xA3); }},
      {"mouse button", "mouse:4", [](DesktopRig& r) { r.hooks->press_button(2); },
       [](DesktopRig& r) { r.hooks->release_button(2); }},
      {"chord", "ctrl+shift+d", [](DesktopRig& r) { EXPECT_TRUE(r.shortcuts->press(ctrl_shift_d)); },
       [](DesktopRig& r) { EXPECT_TRUE(r.shortcuts->release(ctrl_shift_d)); }},
  };
  return t;
}

class HotkeyRoad : public ::testing::TestWithParam<std::tuple<std::size_t, std::string>> {
 protected:
  std::shared_ptr<testing::SkippingClock> clock = std::make_shared<testing::SkippingClock>();
  devstack::DevStack stack;
};

TEST_P(HotkeyRoad, HoldingOrTappingTheHotkeyDictatesIntoTheNotepad) {
  const Trigger& trigger = triggers()[std::get<0>(GetParam())];
  const std::string mode = std::get<1>(GetParam());
  devstack::RigOptions o;
  o.clock = clock;
  // Row 0 in hold mode gives {"sounds": false, "hotkey": "right_ctrl", "mode": "push"}.
  o.settings_json = std::string(R"({"sounds": false, "hotkey": ")") + trigger.hotkey + R"(", "mode": ")" + mode + "\"}";
  o.token = stack.options().token;
  o.gateway_url = stack.gateway_url();
  DesktopRig rig(o);
  testing::move_past_earlier_typing(*clock);

  trigger.down(rig);
  ASSERT_TRUE(DesktopRig::eventually([&] { return rig.controller->active.load(); }));
  ASSERT_TRUE(stack.gateway().wait_until([](auto& c) { return c.size() == 1 && c[0].upgraded; }));
  if (mode == "push") {
    clock->advance(1s);  // a hold, not a tap
    rig.pump_microphone(50);
    trigger.up(rig);
  } else {
    // No time passes on the clock between press and release, so this is a tap and the dictation
    // must outlive it; the second tap below ends it.
    trigger.up(rig);
    rig.pump_microphone(50);
    clock->advance(1s);
    trigger.down(rig);
    trigger.up(rig);
  }
  ASSERT_TRUE(DesktopRig::eventually([&] { return rig.notepad_text() == stack.options().transcript; }))
      << "notepad: " << rig.notepad_text() << " states: " << ::testing::PrintToString(rig.state_changes());
  // One generation and one commit show that the second tap stopped the running dictation instead
  // of starting another.
  EXPECT_EQ(rig.controller->generation.load(), 1u);
  EXPECT_EQ(stack.gateway().connections().at(0).texts_of("audio.commit").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Triggers, HotkeyRoad,
                         ::testing::Combine(::testing::Values(0u, 1u, 2u), ::testing::Values("push", "toggle")),
                         [](const auto& info) {
                           std::string n = std::string(triggers()[std::get<0>(info.param)].name) + "_" +
                                           std::get<1>(info.param);
                           // GoogleTest accepts only letters, digits and underscores here, so "raw
                           // key" with "push" becomes raw_key_push.
                           for (auto& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace morvane::core
