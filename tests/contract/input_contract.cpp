/*
 * Drives text, key, paste, hook and shortcut input through the platform interfaces and checks what
 * reaches a focused edit control or a registered callback. Text travels from the keyboard or
 * clipboard into the control, and the host reads it back, waiting where delivery takes time. Hook
 * and shortcut callbacks may run on another thread, so they append to vectors under a mutex, and
 * the tests poll those vectors through the host before asserting on them.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include "contract/host.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/windows.hpp"

namespace morvane::contract {
namespace {

using platform::HookVerdict;
using platform::Key;
using platform::Keyboard;
using platform::LowLevelKeyEvent;

TEST_F(Contract, TypedTextArrivesInTheEdit) {
  const Target t = target("Skrivmål");
  ASSERT_NE(t.edit, platform::no_window);
  Keyboard kb(*p().input);
  std::string expected;
  // The control is never cleared, so each round compares the whole text so far: after the second
  // round it must hold "hej åäö ÅÄÖ ". The emoji is two code points, each a surrogate pair in
  // UTF-16, so splitting or reordering units would show.
  for (std::string_view text : {"hej ", "åäö ÅÄÖ ", "👍🏽 ", "ß€"}) {
    ASSERT_TRUE(kb.type_text(text)) << text;
    expected += text;
    EXPECT_EQ(host_->wait_for_text(t, expected), expected);
  }
}

TEST_F(Contract, KeysByCodeEditTheText) {
  const Target t = target("Tangentmål");
  Keyboard kb(*p().input);
  ASSERT_TRUE(kb.type_text("abc"));
  ASSERT_EQ(host_->wait_for_text(t, "abc"), "abc");
  ASSERT_TRUE(kb.click(platform::keys::backspace));
  EXPECT_EQ(host_->wait_for_text(t, "ab"), "ab");
  auto a = p().input->key_for_char(U'a');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->vk, 0x41);
  // A character that no key produces gives an empty result rather than a substitute key.
  EXPECT_FALSE(p().input->key_for_char(U'\U0001F600'));
}

TEST_F(Contract, CtrlVPastesTheClipboard) {
  const Target t = target("Klistermål");
  ASSERT_TRUE(p().clipboard->set_text("inklistrat ✓"));
  Keyboard kb(*p().input);
  // Control has to stay down across the click of V; releasing it earlier would type a plain letter
  // instead of pasting.
  ASSERT_TRUE(kb.press(platform::keys::control));
  ASSERT_TRUE(kb.click(platform::keys::v));
  ASSERT_TRUE(kb.release(platform::keys::control));
  EXPECT_EQ(host_->wait_for_text(t, "inklistrat ✓"), "inklistrat ✓");
}

TEST_F(Contract, PasteMessageInsertsTheClipboard) {
  const Target t = target("Meddelandemål");
  ASSERT_TRUE(p().clipboard->set_text("via meddelande"));
  ASSERT_TRUE(p().windows->send_paste(t.edit, std::chrono::milliseconds(2000)));
  EXPECT_EQ(host_->wait_for_text(t, "via meddelande"), "via meddelande");
  // The first paste leaves the caret behind its text, so the second one appends and the expected
  // text is the phrase twice.
  ASSERT_TRUE(p().windows->post_paste(t.edit));
  EXPECT_EQ(host_->wait_for_text(t, "via meddelandevia meddelande"), "via meddelandevia meddelande");
}

// The hook runs on a listener thread of its own, as the product's listener does.
class HookThread {
 public:
  // Returns only once the installation has been tried, so a test can read installed() and send
  // keys straight away.
  HookThread(platform::InputHooks& hooks, platform::KeyboardHookProc proc) : hooks_(hooks) {
    // Started in the body, not in the initializer list: thread_ is declared before the atomics,
    // which the new thread would otherwise use before they are initialized.
    thread_ = std::thread([this, proc = std::move(proc)]() mutable {
      // Installing, pumping and removing stay on one thread, because Windows delivers low-level
      // hook calls to the installing thread through its message loop.
      installed_ = hooks_.install_keyboard_hook(std::move(proc));
      ready_ = true;
      while (!stop_) {
        hooks_.pump_messages();
        hooks_.wait_for_input(std::chrono::milliseconds(50));
      }
      hooks_.remove_hooks();
    });
    while (!ready_) std::this_thread::yield();
  }
  // stop_ is set before the wake so that the loop sees it when the wait returns; in the other
  // order the thread could go back to waiting for up to 50 ms.
  ~HookThread() {
    stop_ = true;
    hooks_.wake();
    thread_.join();
  }
  bool installed() const { return installed_; }

 private:
  platform::InputHooks& hooks_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> installed_{false};
};

TEST_F(Contract, HookSeesOurEventsWithTheMarkerAndCanWithholdAKey) {
  const Target t = target("Krokmål");
  std::mutex mu;
  std::vector<LowLevelKeyEvent> seen;
  const Key x = *p().input->key_for_char(U'x');
  // Declared after mu, seen and x, which the callback holds by reference, so the thread is joined
  // before they are destroyed.
  HookThread listener(*p().hooks, [&](const LowLevelKeyEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
    return e.vk == x.vk ? HookVerdict::withhold : HookVerdict::pass_on;
  });
  ASSERT_TRUE(listener.installed());

  Keyboard kb(*p().input);
  ASSERT_TRUE(kb.click(*p().input->key_for_char(U'y')));
  ASSERT_TRUE(kb.click(x));
  ASSERT_TRUE(kb.click(*p().input->key_for_char(U'z')));
  EXPECT_EQ(host_->wait_for_text(t, "yz"), "yz");
  EXPECT_TRUE(host_->eventually([&] {
    std::lock_guard lock(mu);
    // Three clicks give a press and a release each, six events; the withheld x is counted too,
    // since the hook sees it before it is dropped.
    return seen.size() >= 6;
  }));

  // Destroyed before listener, so the mutex is free again when the listener's destructor joins a
  // thread whose callback may want it.
  std::lock_guard lock(mu);
  std::string order;
  for (const auto& e : seen) order += std::to_string(e.vk) + (e.is_release() ? "^ " : "v ");
  ASSERT_EQ(seen.size(), 6u) << order;
  for (const auto& e : seen) {
    EXPECT_TRUE(e.injected());
    EXPECT_EQ(e.extra_info, platform::synthetic_input_marker);
  }
  // With two events per click in typing order, y is at 0 and 1, x at 2 and 3, z at 4 and 5.
  EXPECT_TRUE(seen[2].is_press());
  EXPECT_EQ(seen[2].vk, x.vk);
  EXPECT_TRUE(seen[3].is_release());
}

TEST_F(Contract, ShortcutReportsPressAndRelease) {
  auto& shortcuts = *p().shortcuts;
  const platform::Shortcut s{platform::shortcut_ctrl | platform::shortcut_alt, 0x78};  // F9
  std::mutex mu;
  std::vector<platform::ShortcutState> states;
  shortcuts.set_handler([&](const platform::Shortcut& got, platform::ShortcutState st) {
    if (!(got == s)) return;
    std::lock_guard lock(mu);
    states.push_back(st);
  });
  ASSERT_TRUE(shortcuts.register_shortcut(s));
  EXPECT_TRUE(shortcuts.is_registered(s));
  EXPECT_FALSE(shortcuts.register_shortcut(s));  // held already

  // The press must be reported before the keys are let go, so the two states cannot arrive swapped
  // or merged.
  host_->user_shortcut(s, false);
  EXPECT_TRUE(host_->eventually([&] {
    std::lock_guard lock(mu);
    return states.size() == 1;
  }));
  host_->user_shortcut(s, true);
  EXPECT_TRUE(host_->eventually([&] {
    std::lock_guard lock(mu);
    return states.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(states, (std::vector{platform::ShortcutState::pressed, platform::ShortcutState::released}));
  }

  ASSERT_TRUE(shortcuts.unregister_shortcut(s));
  EXPECT_FALSE(shortcuts.is_registered(s));
  EXPECT_FALSE(shortcuts.unregister_shortcut(s));
}

}  // namespace
}  // namespace morvane::contract
