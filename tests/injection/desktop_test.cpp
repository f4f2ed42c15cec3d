// The simulated desktop's own behaviour that the injection tests lean on.

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "platform/sim/desktop.hpp"

namespace morvane::platform::sim {
namespace {

// Typing "hi", pasting "klistrat" with Ctrl+V and pressing Backspace once leaves "hiklistra". The
// second control stays empty until it gets the focus.
TEST(SimDesktopTest, UserKeysReachTheFocusedControlLikeAnEditControl) {
  auto desk = std::make_shared<SimDesktop>();
  const auto pid = desk->add_process(R"(C:\Windows\notepad.exe)");
  const auto window = desk->add_window(pid, {.title = "Untitled - Notepad", .class_name = "Notepad"});
  const auto edit = desk->add_control(window);
  const auto other = desk->add_control(window, {.class_name = "Edit"});
  desk->focus(edit);
  desk->put_clipboard_text("klistrat");

  for (Key k : {Key{0x48, 0}, Key{0x49, 0}}) {  // "hi"
    desk->user_key(k, false);
    desk->user_key(k, true);
  }
  // Control is held from before V goes down until after V is up, which makes the pair a paste.
  desk->user_key(keys::control, false);
  desk->user_key(keys::v, false);
  desk->user_key(keys::v, true);
  desk->user_key(keys::control, true);
  // Backspace is left down on purpose: the text changes on the press, and the key list must then
  // hold this key alone, as the others were released.
  desk->user_key(keys::backspace, false);
  EXPECT_EQ(desk->text_of(edit), "hiklistra");
  EXPECT_EQ(desk->text_of(other), "");
  EXPECT_TRUE(desk->keys_down().size() == 1 && desk->keys_down()[0] == keys::backspace.vk);

  // Focus moves to the other control: input follows it.
  desk->focus(other);
  desk->user_key(keys::tab, false);
  EXPECT_EQ(desk->text_of(other), "\t");

  // A hook that withholds events: nothing arrives, the key state does not change.
  desk->set_pre_dispatch([](const SimInputEvent& e) { return !e.injected; });
  // The hook returns true to withhold an event, and user_key then reports false. Events from
  // send_keys are marked as injected, so the same hook lets that Enter through and it adds a line
  // break.
  EXPECT_FALSE(desk->user_key(keys::enter, false));
  EXPECT_EQ(desk->text_of(other), "\t");
  EXPECT_TRUE(desk->send_keys(std::vector{KeyEvent::down(keys::enter), KeyEvent::up(keys::enter)}));
  EXPECT_EQ(desk->text_of(other), "\t\n");
}

// Sending to a hung window succeeds although its text doesn't change yet, so success tells only
// that the input was accepted. On waking, keys and paste messages are handled in the order sent,
// which gives "aP" and not "Pa".
TEST(SimDesktopTest, AHungWindowQueuesInputAndPasteMessagesUntilItWakes) {
  auto desk = std::make_shared<SimDesktop>();
  const auto pid = desk->add_process(R"(C:\apps\slow.exe)");
  const auto window = desk->add_window(pid, {.title = "Slow", .class_name = "Main"});
  const auto edit = desk->add_control(window, {.class_name = "RichEdit20W"});
  desk->focus(edit);
  desk->put_clipboard_text("P");
  desk->set_hung(window, true);
  ASSERT_TRUE(desk->send_keys(std::vector{KeyEvent::unit(u'a', false), KeyEvent::unit(u'a', true)}));
  ASSERT_TRUE(desk->post_paste(edit));
  EXPECT_EQ(desk->text_of(edit), "");
  desk->set_hung(window, false);
  EXPECT_EQ(desk->text_of(edit), "aP");
  EXPECT_TRUE(desk->send_paste(edit, std::chrono::milliseconds(2000)));
  EXPECT_EQ(desk->text_of(edit), "aPP");
  EXPECT_FALSE(desk->send_paste(WindowHandle{0x5}, std::chrono::milliseconds(2000)));
}

// Changes made through the simulator are read back through the Platform interfaces that fill()
// supplies, so both must work on the same desktop state.
TEST(SimDesktopTest, WindowsShowHideForegroundAndMonitors) {
  auto desk = std::make_shared<SimDesktop>();
  Platform p;
  desk->fill(p);
  ASSERT_TRUE(p.input && p.clipboard && p.windows);

  const auto pid = desk->add_process(R"(C:\apps\ehr.exe)");
  const auto a = desk->add_window(pid, {.title = "Journal – Patient", .class_name = "Main", .rect = {100, 100, 800, 600}});
  const auto b = desk->add_window(pid, {.title = "", .class_name = "Main", .rect = {2200, 100, 800, 600}, .visible = false});
  EXPECT_EQ(p.windows->top_level_windows(), (std::vector<WindowHandle>{a, b}));
  EXPECT_EQ(p.windows->foreground_window(), std::nullopt);
  // Being in the foreground and being visible are separate: the hidden window b moves to the front
  // of the list and stays hidden.
  EXPECT_TRUE(p.windows->set_foreground(b));
  EXPECT_EQ(p.windows->top_level_windows().front(), b);
  EXPECT_FALSE(p.windows->is_visible(b));

  desk->set_minimized(a, true);
  ASSERT_TRUE(p.windows->show(a, ShowCommand::restore));  // restores and activates
  EXPECT_FALSE(p.windows->is_minimized(a));
  EXPECT_EQ(p.windows->foreground_window(), a);
  ASSERT_TRUE(p.windows->show_async(a, ShowCommand::hide));
  EXPECT_FALSE(p.windows->is_visible(a));
  desk->refuse_foreground(true);
  EXPECT_FALSE(p.windows->set_foreground(a));

  desk->set_monitors({Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0},
                      Monitor{{1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 1.5}});
  EXPECT_EQ(p.windows->monitor_for_window(a)->scale, 1.0);
  EXPECT_EQ(p.windows->monitor_for_window(b)->scale, 1.5);
  // The second monitor's right edge is at 1920 + 2560 = 4480, nearer to 9000 than the first one's
  // at 1920, so its scale of 1.5 is expected.
  desk->set_rect(b, {9000, 9000, 10, 10});  // on no monitor: the nearest one
  EXPECT_EQ(p.windows->monitor_for_window(b)->scale, 1.5);
  EXPECT_EQ(p.windows->process_image_path(p.windows->window_thread(a)->process_id), R"(C:\apps\ehr.exe)");
  EXPECT_EQ(p.windows->process_image_path(99999), std::nullopt);
}

}  // namespace
}  // namespace morvane::platform::sim
