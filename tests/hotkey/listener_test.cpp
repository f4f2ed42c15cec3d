// The raw listener on its own thread, fed scripted event streams through the simulated hooks.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "base/log.hpp"
#include "fake_controller.hpp"
#include "hotkey/listener.hpp"
#include "platform/input.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/hooks.hpp"

namespace morvane::hotkey {
namespace {

using platform::HookVerdict;
using platform::sim::SimInputHooks;
using testing::FakeController;
using T = HotkeyTrigger;

struct Rig {
  testing::Harness harness;
  std::shared_ptr<SimInputHooks> hooks = std::make_shared<SimInputHooks>();
  std::atomic<bool> guard{false};
  // Runs on the listener's thread whenever it asks about the guard (a trigger press was seen),
  // before the press is dispatched; set before arming.
  std::function<void()> on_guard_check;
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>(harness);
  std::unique_ptr<RawListener> listener;

  explicit Rig(std::shared_ptr<DebugLog> log = nullptr) {
    listener = std::make_unique<RawListener>(RawListener::Options{hooks,
                                                                  [this] {
                                                                    if (on_guard_check) on_guard_check();
                                                                    return guard.load();
                                                                  },
                                                                  std::move(log)});
  }
  ~Rig() {
    listener.reset();
    controller.reset();
  }

  void arm(std::string_view hotkey) {
    auto trigger = parse_raw_hotkey(hotkey);
    ASSERT_TRUE(trigger) << hotkey;
    listener->configure_raw_listener(controller, trigger);
    // The thread installs its hooks before its first pass.
    ASSERT_TRUE(hooks->wait_for_pumps(1));
  }
};

// Steps, separated by blanks; an event step may end in "/w" (withheld) or "/p" (passed on):
//   d65 u65     the user presses / releases virtual key 65
//   D65 U65     the same key synthesised by some program (injected flag)
//   m65         a press that carries only this program's extra-info marker
//   bd0 bu0     mouse button down / up: 0 middle, 1 and 2 the side buttons
//   g1 g0       the synthetic-input guard goes up / down
//   z1 z0       dictation paused / resumed
//   F           the session finishes
//   w           the listener goes round its loop (a poll pass sees the key state)
//   A           a session is active again (started elsewhere)
//   +N          N milliseconds pass
//   =calls      operations so far ("-" for none)
struct Stream {
  const char* name;
  const char* hotkey;
  const char* steps;
};

void run(const Stream& s) {
  Rig rig;
  rig.arm(s.hotkey);
  auto& c = *rig.controller;
  std::istringstream in(s.steps);
  std::string step;
  while (in >> step) {
    SCOPED_TRACE(step);
    std::optional<HookVerdict> want;
    if (auto slash = step.find('/'); slash != std::string::npos) {
      want = step.substr(slash + 1) == "w" ? HookVerdict::withhold : HookVerdict::pass_on;
      step.resize(slash);
    }
    std::optional<HookVerdict> got;
    char op = step[0];
    auto arg = [&](std::size_t from) { return static_cast<std::uint32_t>(std::stoul(step.substr(from))); };
    if (op == 'd') {
      got = rig.hooks->press_key(arg(1));
    } else if (op == 'u') {
      got = rig.hooks->release_key(arg(1));
    } else if (op == 'D') {
      got = rig.hooks->press_key(arg(1), platform::key_flag_injected);
    } else if (op == 'U') {
      got = rig.hooks->release_key(arg(1), platform::key_flag_injected);
    } else if (op == 'm') {
      got = rig.hooks->press_key(arg(1), 0, platform::synthetic_input_marker);
    } else if (step.starts_with("bd")) {
      got = rig.hooks->press_button(static_cast<std::uint16_t>(arg(2)));
    } else if (step.starts_with("bu")) {
      got = rig.hooks->release_button(static_cast<std::uint16_t>(arg(2)));
    } else if (op == 'g') {
      rig.guard = step == "g1";
    } else if (op == 'z') {
      c.set_paused(step == "z1");
    } else if (op == 'F') {
      c.finish();
    } else if (op == 'w') {
      ASSERT_TRUE(rig.hooks->wait_for_pumps(2));
    } else if (op == 'A') {
      c.set_active(true);
    } else if (op == '+') {
      c.advance(std::chrono::milliseconds(arg(1)));
    } else if (op == '=') {
      c.drain();
      std::string w = step.substr(1);
      EXPECT_EQ(c.joined_calls(), w == "-" ? "" : w);
    } else {
      FAIL() << "bad step " << step;
    }
    if (got) c.drain();
    if (want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *want);
    }
  }
}

const Stream streams[] = {
    {"right ctrl starts and stops and still reaches applications", "right_ctrl",
     "d163/p =start +500 u163/p =start,stop"},
    {"right ctrl plus c is a chord that resets and eats the release", "right_ctrl",
     "d163/p =start d67/p u67/p +500 u163/p =start,reset"},
    {"a keycode trigger is withheld on press and release", "key:65", "d65/w =start +500 u65/w =start,stop"},
    {"auto-repeat of the trigger is withheld and counts once", "key:65",
     "d65/w d65/w d65/w +500 u65/w =start,stop"},
    {"a repeat after a chord lets the release reach the rules", "key:65",
     "d65/w =start d66/p w =start,reset d65/w u66/p A +500 u65/w =start,reset,stop"},
    {"other keys pass on while the trigger is up", "key:65", "d66/p u66/p =-"},
    {"our own input under the guard is ignored by hook and poll", "key:65",
     "g1 D65/p w U65/p w m65/p w U65/p w g0 =-"},
    {"another program's injected key bypasses the hook but polling sees it", "key:65",
     "D65/p w =start +500 U65/p w =start,stop"},
    {"a trigger press under the guard is withheld but not dispatched", "key:65",
     "g1 d65/w u65/w g0 =- d65/w =start"},
    {"a release under the guard is still delivered", "key:65", "d65/w =start g1 +500 u65/w =start,stop"},
    {"a key pressed under the guard is no chord", "right_ctrl", "d163/p =start g1 d67/p u67/p g0 +500 u163/p =start,stop"},
    {"middle button trigger", "mouse:2", "bd0/w =start +500 bu0/w =start,stop bd1/p bu1/p =start,stop"},
    {"second side button trigger", "mouse:4", "bd1/p bu1/p =- bd2/w +500 bu2/w =start,stop"},
    {"mouse triggers ignore the guard", "mouse:2", "g1 bd0/w =start"},
    {"paused: withheld, tracked, not dispatched", "key:65", "z1 d65/w +500 u65/w z0 =- d65/w =start"},
    {"fn never fires", "fn", "d65/p u65/p d163/p u163/p =-"},
    {"a code beyond the key table never fires", "key:300", "d44/p u44/p w =-"},
};

class ListenerStream : public ::testing::TestWithParam<Stream> {};

TEST_P(ListenerStream, Runs) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Raw, ListenerStream, ::testing::ValuesIn(streams), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(RawListener, ChordClearsPendingTapAndKeyDown) {
  Rig rig;
  rig.arm("right_ctrl");
  auto& c = *rig.controller;
  rig.hooks->press_key(163);
  c.drain();
  c.advance(std::chrono::milliseconds(100));
  rig.hooks->release_key(163);  // a tap: the wait for a second press begins
  c.drain();
  EXPECT_TRUE(c.state().tap_pending);
  rig.hooks->press_key(163);  // second press: hands-free
  c.drain();
  EXPECT_TRUE(c.state().locked);
  rig.hooks->press_key(67);
  c.drain();
  EXPECT_EQ(c.joined_calls(), "start,reset");
  rig.hooks->release_key(163);
  c.drain();
  EXPECT_FALSE(c.state().key_down);
  EXPECT_FALSE(c.state().locked);
}

TEST(RawListener, SystemKeyMessagesCountAsPressesAndReleases) {
  Rig rig;
  rig.arm("right_alt");
  auto& c = *rig.controller;
  using platform::KeyMessage;
  EXPECT_EQ(rig.hooks->offer_key({KeyMessage::sys_key_down, 165, 0x38, platform::key_flag_extended}),
            HookVerdict::pass_on);
  c.drain();
  c.advance(std::chrono::milliseconds(450));
  rig.hooks->offer_key({KeyMessage::sys_key_up, 165, 0x38, platform::key_flag_extended | platform::key_flag_up});
  c.drain();
  EXPECT_EQ(c.joined_calls(), "start,stop");
}

TEST(RawListener, PollingFindsTransitionsTheHooksMiss) {
  Rig rig;
  rig.hooks->fail_keyboard_hook(true);
  rig.arm("key:65");
  EXPECT_FALSE(rig.hooks->keyboard_hook_installed());
  // The first pass primes the table: a key it finds down counts as held from before.
  ASSERT_TRUE(rig.hooks->wait_for_pumps(2));
  auto& c = *rig.controller;
  rig.hooks->set_key_state(65, true);
  ASSERT_TRUE(rig.hooks->wait_for_pumps(2));
  c.drain();
  EXPECT_EQ(c.joined_calls(), "start");
  c.advance(std::chrono::milliseconds(500));
  rig.hooks->set_key_state(65, false);
  ASSERT_TRUE(rig.hooks->wait_for_pumps(2));
  c.drain();
  EXPECT_EQ(c.joined_calls(), "start,stop");
}

TEST(RawListener, PollingReportsAReleaseThatCameBeforeTheNextPass) {
  Rig rig;
  rig.hooks->fail_keyboard_hook(true);
  // The user lets go while the pass that saw the press is still dispatching it: the next pass
  // starts the full scan with its snapshot, which must not swallow that release.
  rig.on_guard_check = [&rig] { rig.hooks->set_key_state(65, false); };
  rig.arm("key:65");
  ASSERT_TRUE(rig.hooks->wait_for_pumps(2));
  auto& c = *rig.controller;
  rig.hooks->set_key_state(65, true);
  ASSERT_TRUE(rig.hooks->wait_for_pumps(4));
  c.drain();
  ASSERT_FALSE(c.calls().empty());
  EXPECT_EQ(c.calls().front(), "start");
  EXPECT_FALSE(c.state().key_down);
}

TEST(RawListener, AHookTheSystemTookAwayIsCoveredByPolling) {
  Rig rig;
  rig.arm("key:65");
  ASSERT_TRUE(rig.hooks->keyboard_hook_installed());
  auto& c = *rig.controller;
  EXPECT_EQ(rig.hooks->press_key(65), HookVerdict::withhold);
  c.drain();
  c.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(rig.hooks->release_key(65), HookVerdict::withhold);
  c.drain();
  EXPECT_EQ(c.joined_calls(), "start,stop");
  c.set_active(false);  // that dictation is done

  rig.hooks->drop_keyboard_hook();
  // The key now reaches applications unseen by any hook; the key-state poll still finds it.
  EXPECT_EQ(rig.hooks->press_key(65), HookVerdict::pass_on);
  ASSERT_TRUE(rig.hooks->wait_for_pumps(2));
  c.drain();
  EXPECT_EQ(c.joined_calls(), "start,stop,start");
  c.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(rig.hooks->release_key(65), HookVerdict::pass_on);
  ASSERT_TRUE(rig.hooks->wait_for_pumps(2));
  c.drain();
  EXPECT_EQ(c.joined_calls(), "start,stop,start,stop");
}

TEST(RawListener, FullScanIgnoresKeysAlreadyDownAndCatchesChords) {
  Rig rig;
  rig.hooks->fail_keyboard_hook(true);
  rig.arm("key:65");
  ASSERT_TRUE(rig.hooks->wait_for_pumps(2));  // primed with nothing down
  auto& c = *rig.controller;
  rig.hooks->set_key_state(66, true);  // down before the trigger
  rig.hooks->set_key_state(65, true);
  ASSERT_TRUE(rig.hooks->wait_for_pumps(3));
  c.drain();
  EXPECT_EQ(c.joined_calls(), "start");  // 66 was no chord: it was already down
  rig.hooks->set_key_state(67, true);
  ASSERT_TRUE(rig.hooks->wait_for_pumps(2));
  c.drain();
  EXPECT_EQ(c.joined_calls(), "start,reset");
}

TEST(RawListener, ClearedTargetPassesEverythingOn) {
  Rig rig;
  rig.arm("key:65");
  rig.listener->configure_raw_listener(rig.controller, std::nullopt);
  EXPECT_EQ(rig.hooks->press_key(65), HookVerdict::pass_on);
  EXPECT_EQ(rig.hooks->release_key(65), HookVerdict::pass_on);
  rig.controller->drain();
  EXPECT_EQ(rig.controller->joined_calls(), "");
}

TEST(RawListener, ReplacedTargetIgnoresTheOldHoldsRelease) {
  Rig rig;
  rig.arm("key:65");
  rig.hooks->press_key(65);
  rig.controller->drain();
  rig.listener->configure_raw_listener(rig.controller, T::keycode(65));
  rig.controller->advance(std::chrono::milliseconds(500));
  rig.hooks->release_key(65);
  rig.controller->drain();
  EXPECT_EQ(rig.controller->joined_calls(), "start");
}

TEST(RawListener, FailingHandlerIsSuppressedAndTheEventPassesOn) {
  // A controller that throws stands in for an unexpected failure inside the handler.
  struct Throwing : FakeController {
    using FakeController::FakeController;
    bool is_paused() const override { throw std::runtime_error("boom"); }
  };
  testing::Harness harness;
  auto hooks = std::make_shared<SimInputHooks>();
  auto controller = std::make_shared<Throwing>(harness);
  morvane::log::Capture logs;
  {
    RawListener listener({hooks, nullptr, nullptr});
    listener.configure_raw_listener(controller, T::keycode(65));
    ASSERT_TRUE(hooks->wait_for_pumps(1));
    EXPECT_EQ(hooks->press_key(65), HookVerdict::pass_on);
    EXPECT_EQ(hooks->press_key(66), HookVerdict::pass_on);  // the thread lives on
  }
  EXPECT_TRUE(logs.contains("raw hotkey handler panicked (suppressed)"));
}

TEST(RawListenerOnDesktop, TriggerNeverReachesTheFocusedControlWhileOurTypingDoes) {
  Rig rig;
  auto desktop = std::make_shared<platform::sim::SimDesktop>();
  rig.hooks->attach(desktop);
  auto pid = desktop->add_process(R"(C:\Windows\notepad.exe)");
  auto window = desktop->add_window(pid, {"Anteckningar", "Notepad"});
  auto edit = desktop->add_control(window);
  desktop->focus(window);
  rig.arm("key:65");
  const platform::Key a{0x41, 0x1E};
  const platform::Key b{0x42, 0x30};

  EXPECT_FALSE(desktop->user_key(a, false));
  EXPECT_FALSE(desktop->user_key(a, true));
  EXPECT_TRUE(desktop->user_key(b, false));
  EXPECT_TRUE(desktop->user_key(b, true));
  EXPECT_EQ(desktop->text_of(edit), "b");

  // Our own typing, guard raised: the hook lets it through and nothing is dispatched.
  rig.guard = true;
  platform::Keyboard keyboard(*desktop);
  ASSERT_TRUE(keyboard.type_text("a"));
  ASSERT_TRUE(keyboard.click(a));
  ASSERT_TRUE(rig.hooks->wait_for_pumps(2));
  rig.guard = false;
  EXPECT_EQ(desktop->text_of(edit), "baa");
  rig.controller->drain();
  EXPECT_EQ(rig.controller->joined_calls(), "start");
}

TEST(RawListener, RunsOnItsOwnNamedThread) {
  struct Naming : FakeController {
    using FakeController::FakeController;
    bool is_paused() const override {
      thread_name = platform::current_thread_name();
      return false;
    }
    mutable std::string thread_name;
  };
  testing::Harness harness;
  auto hooks = std::make_shared<SimInputHooks>();
  auto controller = std::make_shared<Naming>(harness);
  morvane::log::Capture logs;
  {
    RawListener listener({hooks, nullptr, nullptr});
    listener.configure_raw_listener(controller, T::keycode(65));
    ASSERT_TRUE(hooks->wait_for_pumps(1));
    hooks->press_key(65);
  }
  EXPECT_EQ(controller->thread_name, "raw-hotkey-list");
  EXPECT_TRUE(logs.contains("raw hotkey target set: Keycode(65)"));
  EXPECT_TRUE(logs.contains("raw hotkey listener starting"));
}

}  // namespace
}  // namespace morvane::hotkey
