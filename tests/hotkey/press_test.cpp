// Push, toggle and hands-free timelines on a manual clock.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fake_controller.hpp"
#include "hotkey/press.hpp"

namespace morvane::hotkey {
namespace {

using testing::FakeController;

// A timeline is a list of steps separated by blanks:
//   P / R      the hotkey goes down / up
//   +N         N milliseconds pass (due tap checks run)
//   F          the session finishes by itself
//   X          the trigger reset of a settings change
//   A          a session is active without any press (for example one started from the tray)
//   =calls     the operations that ran so far, comma-separated ("-" for none)
struct Timeline {
  // Becomes part of the test's name, so it must stay unique after each character other than a
  // letter or digit has turned into an underscore.
  const char* name;
  // Passed to each press and release call; the controller's own mode is not set from it.
  HotkeyMode mode;
  const char* steps;
};

// The rules do their work in detached tasks, so each press and release is followed by a drain;
// without it the next step could read the calls or the state too early.
void run(const Timeline& t) {
  testing::Harness h;
  auto c = std::make_shared<FakeController>(h);
  std::istringstream in(t.steps);
  std::string step;
  while (in >> step) {
    SCOPED_TRACE(step);
    if (step == "P") {
      on_hotkey_press(c, t.mode);
      c->drain();
    } else if (step == "R") {
      on_hotkey_release(c, t.mode);
      c->drain();
    } else if (step[0] == '+') {
      // advance() drains before it moves the clock, so a tap check is already waiting when its
      // time comes, and again afterwards, so a stop that fell due is recorded.
      c->advance(std::chrono::milliseconds(std::stoi(step.substr(1))));
    } else if (step == "F") {
      // Clears the active flag without recording a call, so a finish never shows up in an "="
      // step.
      c->finish();
    } else if (step == "X") {
      // Resets only the press state; the session stays active.
      trigger_reset(c->press_state());
    } else if (step == "A") {
      c->set_active(true);
    } else if (step[0] == '=') {
      std::string want = step.substr(1);
      // Calls pile up from the start of the timeline, so each "=" step names the full list and not
      // just what is new.
      EXPECT_EQ(c->joined_calls(), want == "-" ? "" : want);
    } else {
      // FAIL returns from run(), so the rest of the timeline is skipped.
      FAIL() << "bad step " << step;
    }
  }
  auto s = c->state();
  // A lock and a waiting tap exclude each other; this is checked once, on the state each timeline
  // ends in.
  EXPECT_FALSE(s.locked && s.tap_pending) << "locked and tap_pending together";
}

// A hold under 400 ms is a tap, and its stop waits 400 ms from the release for a second press. In
// the older-check timeline the first tap ends at 100 ms, so its check is due at 500. The presses
// at 200 and 350 lock and unlock, and the tap released at 400 starts a check due at 800. At 500
// the old check finds a newer generation and does nothing; at 800 the new one records the second
// stop, as the session is still active.
const Timeline timelines[] = {
    {"push hold then release stops at once", HotkeyMode::push, "P =start +1200 R =start,stop"},
    {"push release after 399 ms stops 400 ms later", HotkeyMode::push, "P +399 R =start +399 =start +1 =start,stop"},
    {"push hold of exactly 400 ms is no tap", HotkeyMode::push, "P +400 R =start,stop"},
    {"push auto-repeat counts once", HotkeyMode::push, "P P P +500 P R =start,stop"},
    {"push double tap locks hands-free", HotkeyMode::push,
     "P +100 R +100 P =start +50 R +2000 =start P =start,stop"},
    {"push hands-free release after the unlocking press stops once more", HotkeyMode::push,
     "P +100 R +100 P R +1000 P =start,stop +500 R =start,stop,stop"},
    {"push second press after the tap window while transcribing starts nothing", HotkeyMode::push,
     "P +100 R +400 =start,stop +100 P =start,stop F R P =start,stop,start"},
    {"push press while transcribing records only the hold", HotkeyMode::push,
     "P +500 R =start,stop P =start,stop +500 R =start,stop,stop"},
    {"push release with no recorded press stops at once", HotkeyMode::push, "A R =stop"},
    {"push stale tap check after a finish stops nothing", HotkeyMode::push, "P +100 R F +400 =start"},
    {"push stale tap check after a trigger reset stops nothing", HotkeyMode::push, "P +100 R X +400 =start"},
    {"push older tap check sees a newer generation and stops nothing", HotkeyMode::push,
     "P +100 R +100 P +50 R +100 P =start,stop +50 R +100 =start,stop +300 =start,stop,stop"},
    {"push release while not active changes nothing", HotkeyMode::push, "R +1000 =-"},
    {"toggle press starts, release does nothing", HotkeyMode::toggle, "P =start +50 R +1000 =start"},
    {"toggle second press stops", HotkeyMode::toggle, "P R +2000 P R +1000 =start,stop"},
    {"toggle auto-repeat counts once", HotkeyMode::toggle, "P P P R =start"},
    {"toggle quick taps never lock", HotkeyMode::toggle, "P +50 R +50 P +50 R +1000 =start,stop"},
};

class PressTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(PressTimeline, Runs) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rules, PressTimeline, ::testing::ValuesIn(timelines),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // The cast matters because isalnum is undefined for negative char
                           // values.
                           for (auto& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(PressState, DoubleTapSetsLockAndVoidsWait) {
  testing::Harness h;
  auto c = std::make_shared<FakeController>(h);
  on_hotkey_press(c, HotkeyMode::push);
  c->drain();
  // 100 ms is well under the 400 ms limit, so the release below counts as a tap.
  c->advance(std::chrono::milliseconds(100));
  on_hotkey_release(c, HotkeyMode::push);
  c->drain();
  // state() returns a copy, so these values stay fixed while the next press changes the cell.
  auto tapped = c->state();
  EXPECT_TRUE(tapped.tap_pending);
  EXPECT_FALSE(tapped.key_down);

  on_hotkey_press(c, HotkeyMode::push);
  c->drain();
  auto locked = c->state();
  EXPECT_TRUE(locked.locked);
  EXPECT_FALSE(locked.tap_pending);
  EXPECT_TRUE(locked.key_down);
  // The first tap's check is still asleep at this point; the raised generation is how it learns
  // that it is out of date.
  EXPECT_EQ(locked.tap_generation, tapped.tap_generation + 1);
}

TEST(PressState, TriggerResetForgetsEverything) {
  testing::Harness h;
  auto c = std::make_shared<FakeController>(h);
  on_hotkey_press(c, HotkeyMode::push);
  c->drain();
  // Read while the key is still held and no tap is waiting: the reset raises the generation even
  // then.
  auto before = c->state().tap_generation;
  trigger_reset(c->press_state());
  auto s = c->state();
  EXPECT_FALSE(s.pressed_at.has_value());
  EXPECT_FALSE(s.key_down || s.locked || s.tap_pending);
  EXPECT_EQ(s.tap_generation, before + 1);
}

}  // namespace
}  // namespace morvane::hotkey
