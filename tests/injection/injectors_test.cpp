/*
 * Runs the text injectors and their helpers against a simulated desktop and reads back what
 * reached the focused control, the clipboard and the keyboard. The usual path is a Desk with one
 * application, a focused control, failures armed on the simulator, one call, then checks of text,
 * batches, clipboard and keys still held. The keystroke tests go from splitting a text to the
 * exact key events, and the paste tests follow the clipboard from the dictated text back to its
 * earlier content. Error messages are compared whole, so a changed wording breaks these tests.
 * Sleeps are recorded by the Desk's clock; the hung-target test runs on the system clock instead.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "injection/injectors.hpp"
#include "platform/input.hpp"

namespace morvane::injection {
namespace {

using platform::KeyEvent;
using platform::sim::ClipboardOp;
using testing::Desk;
namespace keys = platform::keys;

// A batch written compactly: "t:ab" a typed run (down/up per unit), "k:0x0D" a click of a key.
std::string describe(const std::vector<KeyEvent>& batch) {
  std::string out;
  // The first event alone decides the form for the whole batch. An empty batch skips this branch
  // and the loop below, and gives an empty string.
  if (!batch.empty() && batch.front().is_unicode()) {
    out = "run:";
    // Steps by two because a typed unit is expected as a down followed by its up: the events of
    // "ab" give "run:0061 0062 ".
    for (std::size_t i = 0; i < batch.size(); i += 2) {
      // The bounds test comes first, so a batch with an odd number of events prints "? " for the
      // last one instead of reading past the end. A wrong order or two different units also print
      // "? ", which makes the comparison fail visibly.
      const bool pair = i + 1 < batch.size() && batch[i + 1].is_up() && !batch[i].is_up() && batch[i].scan == batch[i + 1].scan;
      out += pair ? fmt::format("{:04X} ", batch[i].scan) : std::string("? ");
    }
    return out;
  }
  // "v" is a press and "^" a release, so one click of Enter reads "v0D ^0D ".
  for (const KeyEvent& e : batch) out += fmt::format("{}{:02X} ", e.is_up() ? "^" : "v", e.vk);
  return out;
}

std::vector<std::string> describe_all(const std::vector<std::vector<KeyEvent>>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) out.push_back(describe(b));
  return out;
}

// Tab and line feed end the current text and become parts of their own with no text. Neighbouring
// separators leave no empty text part between them, and a carriage return is ordinary text:
// "x\r\ny" gives "x\r", an enter and "y".
TEST(SplitForKeystrokesTest, Table) {
  using K = KeystrokePart::Kind;
  const std::pair<std::string_view, std::vector<KeystrokePart>> rows[] = {
      {"a\tb\nc", {{K::text, "a"}, {K::tab, ""}, {K::text, "b"}, {K::enter, ""}, {K::text, "c"}}},
      {"\n\n", {{K::enter, ""}, {K::enter, ""}}},
      {"", {}},
      {"x\r\ny", {{K::text, "x\r"}, {K::enter, ""}, {K::text, "y"}}},
      {"\tend", {{K::tab, ""}, {K::text, "end"}}},
      {"åäö😀", {{K::text, "åäö😀"}}},
  };
  for (const auto& [text, parts] : rows) EXPECT_EQ(split_for_keystrokes(text), parts) << text;
}

// Checks both what the control ends up holding and how it was sent, since the same text could
// arrive through other batches. The parts of the split appear here one batch each: "a\tb\nc" makes
// five. Empty text succeeds and sends nothing.
TEST(KeystrokeInjectorTest, TypesRunsAndClicksSeparatorsIntoTheFocusedControl) {
  struct Row {
    std::string_view text;
    std::string_view arrives;
    std::vector<std::string> batches;
  };
  const Row rows[] = {
      {"a\tb\nc", "a\tb\nc", {"run:0061 ", "v09 ^09 ", "run:0062 ", "v0D ^0D ", "run:0063 "}},
      {"\n\n", "\n\n", {"v0D ^0D ", "v0D ^0D "}},
      {"", "", {}},
      {"x\r\ny", "x\r\ny", {"run:0078 000D ", "v0D ^0D ", "run:0079 "}},
      // One batch per run; a character outside the BMP is two units, four events.
      {"é😀", "é😀", {"run:00E9 D83D DE00 "}},
  };
  for (const Row& row : rows) {
    // A new Desk for each row keeps the recorded batches and the control's text from carrying over
    // into the next one.
    Desk desk;
    auto app = desk.app("notepad.exe", "Edit");
    desk.sim->focus(app.control);
    auto injector = make_keystroke_injector(desk.facilities());
    ASSERT_TRUE(injector->inject(row.text)) << row.text;
    EXPECT_EQ(desk.sim->text_of(app.control), row.arrives);
    EXPECT_EQ(describe_all(desk.sim->sent_batches()), row.batches) << row.text;
  }
}

// Parts are sent in order and nothing is taken back on failure, so a caller that tries another
// injector afterwards must reckon with text already typed. In the first row "ab" and the tab
// arrive, but the "c" in front of the NUL does not: the part is refused before its first unit goes
// out.
TEST(KeystrokeInjectorTest, FailuresStopAtThePartThatFailedAndKeepWhatWasTyped) {
  struct Row {
    std::string_view text;
    std::function<bool(const KeyEvent&)> fails;  // nullptr: none
    std::string_view error;
    std::string_view arrives;
  };
  // The explicit length 6 keeps the NUL and the "d" in the first row; a view made from the bare
  // literal would end after "c".
  const Row rows[] = {
      {std::string_view("ab\tc\0d", 6), nullptr, "keystroke injection failed: text contains a NUL character", "ab\t"},
      {"one\ntwo", [](const KeyEvent& e) { return e.vk == keys::enter.vk; }, "return key failed: sim refused", "one"},
      {"one\ttwo", [](const KeyEvent& e) { return e.vk == keys::tab.vk; }, "tab key failed: sim refused", "one"},
      {"a\tb", [](const KeyEvent& e) { return e.is_unicode() && e.scan == 'b'; }, "keystroke injection failed: sim refused", "a\t"},
  };
  for (const Row& row : rows) {
    Desk desk;
    auto app = desk.app("notepad.exe", "Edit");
    desk.sim->focus(app.control);
    // An empty std::function tests as false, so the NUL row runs with a working keyboard and its
    // error comes from the text itself.
    if (row.fails) desk.sim->fail_keys(row.fails, "sim refused");
    auto r = make_keystroke_injector(desk.facilities())->inject(row.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.error);
    EXPECT_EQ(desk.sim->text_of(app.control), row.arrives);
  }
}

// The count is in characters, not UTF-16 units: two presses take 😀 and å from "abcå😀" and leave
// "abc", although 😀 is two units.
TEST(PressBackspacesTest, RemovesScalarValuesAndStopsAtTheFirstFailure) {
  Desk desk;
  auto app = desk.app("notepad.exe", "Edit");
  desk.sim->focus(app.control);
  desk.sim->set_text_of(app.control, "abcå😀");

  // A count of zero is a success that sends no batch at all, not even an empty one.
  ASSERT_TRUE(press_backspaces(*desk.facilities().input, 0));
  EXPECT_TRUE(desk.sim->sent_batches().empty());

  ASSERT_TRUE(press_backspaces(*desk.facilities().input, 2));
  EXPECT_EQ(desk.sim->text_of(app.control), "abc");

  // The final 1 lets only one event fail. Two presses are asked for, so if the helper went on
  // after the failure the second would get through and leave "ab"; the unchanged "abc" shows that
  // it stops.
  desk.sim->fail_keys([](const KeyEvent& e) { return e.vk == keys::backspace.vk; }, "blocked", 1);
  auto r = press_backspaces(*desk.facilities().input, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backspace failed: blocked");
  EXPECT_EQ(desk.sim->text_of(app.control), "abc");
}

// Each row refuses a chosen set of key events and names the one error the caller sees. When both V
// and the release of Control fail, the error of V is reported, as it came first.
TEST(SendPasteKeysTest, ErrorsAndControlIsNeverLeftDown) {
  struct Row {
    bool fail_ctrl_down, fail_v, fail_ctrl_up;
    std::string_view error;  // empty: success
  };
  const Row rows[] = {
      {false, false, false, ""},
      {true, false, false, "paste modifier press failed: refused"},
      {false, true, false, "paste key failed: refused"},
      {false, false, true, "paste modifier release failed: refused"},
      {false, true, true, "paste key failed: refused"},  // the release's own error is dropped
  };
  for (const Row& row : rows) {
    Desk desk;
    auto app = desk.app("notepad.exe", "Edit");
    desk.sim->focus(app.control);
    desk.sim->put_clipboard_text("pasted");
    if (row.fail_ctrl_down)
      desk.sim->fail_keys([](const KeyEvent& e) { return e.vk == keys::control.vk && !e.is_up(); }, "refused");
    // The match ignores direction, so the press and the release of V are both refused.
    if (row.fail_v) desk.sim->fail_keys([](const KeyEvent& e) { return e.vk == keys::v.vk; }, "refused");
    // The first release fails; the instance's own release at the end gets through.
    if (row.fail_ctrl_up)
      desk.sim->fail_keys([](const KeyEvent& e) { return e.vk == keys::control.vk && e.is_up(); }, "refused", 1);
    auto r = send_paste_keys(*desk.facilities().input);
    if (row.error.empty()) {
      EXPECT_TRUE(r);
      EXPECT_EQ(desk.sim->text_of(app.control), "pasted");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), row.error);
    }
    // Checked for the failing rows as well. A Control key left down would turn the user's next
    // letters into shortcuts, so the helper has to release it on its error paths too.
    EXPECT_TRUE(desk.sim->keys_down().empty()) << row.error;
  }
}

// A picture is placed first to show that setting text replaces the former content rather than
// adding to it.
TEST(SetClipboardTextTest, MarksTheTextToStayOutOfHistoryAndCloud) {
  Desk desk;
  desk.sim->put_clipboard_image();
  ASSERT_TRUE(set_clipboard_text(*desk.facilities().clipboard, "dikterat"));
  EXPECT_EQ(desk.sim->clipboard_text(), "dikterat");
  EXPECT_FALSE(desk.sim->clipboard_has_image());
  // Both marks must hold exactly four zero bytes. A mark that was not set reads back as nullopt
  // and compares unequal, so this also proves that they are present.
  const std::vector<std::uint8_t> zero(4, 0);
  EXPECT_EQ(desk.sim->clipboard_custom(platform::clipboard_history_format), zero);
  EXPECT_EQ(desk.sim->clipboard_custom(platform::cloud_clipboard_format), zero);

  desk.sim->fail_clipboard(ClipboardOp::set_text, "clipboard locked");
  auto r = set_clipboard_text(*desk.facilities().clipboard, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "setting clipboard: clipboard locked");
}

TEST(SetClipboardTextTest, RetriesWhileAnotherProgramHoldsTheClipboard) {
  Desk desk;
  // Tests the limit from both sides: held for one attempt fewer than the maximum, the last attempt
  // still succeeds; held for all of them, the call fails and the clipboard keeps "a" from the
  // first call.
  desk.sim->hold_clipboard(platform::sim::SimDesktop::clipboard_open_attempts - 1);
  EXPECT_TRUE(set_clipboard_text(*desk.facilities().clipboard, "a"));
  desk.sim->hold_clipboard(platform::sim::SimDesktop::clipboard_open_attempts);
  auto r = set_clipboard_text(*desk.facilities().clipboard, "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "setting clipboard: OpenClipboard failed: Access is denied. (os error 5)");
  EXPECT_EQ(desk.sim->clipboard_text(), "a");
}

// What the clipboard holds before dictation; rich_text is plain text together with an HTML format
// of the same copy.
enum class Before { text, image, rich_text, nothing };

TEST(ClipboardInjectorTest, PastesAndPutsBackEverythingTheClipboardHeld) {
  struct Row {
    Before before;
    // Expected content after the injection. nullopt means that the format must be absent, so the
    // row that starts with nothing also proves that the dictated text does not stay behind.
    std::optional<std::string> text;
    bool image;
    std::optional<std::vector<std::uint8_t>> html;
  };
  const std::vector<std::uint8_t> html{'<', 'b', '>'};
  const Row rows[] = {
      {Before::text, "earlier copy", false, std::nullopt},
      {Before::image, std::nullopt, true, std::nullopt},  // a copied picture survives dictation
      {Before::rich_text, "earlier copy", false, html},   // so do the other formats of a copy
      {Before::nothing, std::nullopt, false, std::nullopt},
  };
  for (const auto& row : rows) {
    Desk desk;
    auto app = desk.app("teams.exe", "Chrome_RenderWidgetHostHWND");
    desk.sim->focus(app.control);
    if (row.before == Before::text || row.before == Before::rich_text) desk.sim->put_clipboard_text("earlier copy");
    if (row.before == Before::rich_text) desk.sim->put_clipboard_custom("HTML Format", html);
    if (row.before == Before::image) desk.sim->put_clipboard_image();
    // The clipboard is already back when inject returns, which is why the checks can follow at
    // once.
    ASSERT_TRUE(make_clipboard_injector(desk.facilities())->inject("Hej på dig"));
    EXPECT_EQ(desk.sim->text_of(app.control), "Hej på dig");
    EXPECT_EQ(desk.sim->clipboard_text(), row.text);
    EXPECT_EQ(desk.sim->clipboard_has_image(), row.image);
    EXPECT_EQ(desk.sim->clipboard_custom("HTML Format"), row.html);
    // Put back without the exclusion marks.
    EXPECT_EQ(desk.sim->clipboard_custom(platform::clipboard_history_format), std::nullopt);
    EXPECT_EQ(desk.sim->clipboard_custom(platform::cloud_clipboard_format), std::nullopt);
    // The sum of the waits in one injection, counted on the Desk's clock. Changing a wait inside
    // the injector means changing this number.
    EXPECT_EQ(desk.clock->slept, std::chrono::milliseconds(350));
  }
}

TEST(ClipboardInjectorTest, WhenTheWholeClipboardCannotBePutBackItsTextIs) {
  Desk desk;
  auto app = desk.app("teams.exe", "Chrome_RenderWidgetHostHWND");
  desk.sim->focus(app.control);
  desk.sim->put_clipboard_text("earlier copy");
  desk.sim->put_clipboard_custom("HTML Format", {'x'});
  // Only the full restore is refused while setting text still works, so the injector can fall back
  // to putting the earlier text back. The call still counts as a success, because the paste itself
  // went through.
  desk.sim->fail_clipboard(ClipboardOp::restore, "restore refused");
  ASSERT_TRUE(make_clipboard_injector(desk.facilities())->inject("Hej"));
  EXPECT_EQ(desk.sim->text_of(app.control), "Hej");
  EXPECT_EQ(desk.sim->clipboard_text(), "earlier copy");
}

// Unlike after a successful paste, the earlier copy is not put back here: the dictated text stays
// so that it can still be pasted by hand.
TEST(ClipboardInjectorTest, KeysThatFailLeaveTheDictatedTextOnTheClipboard) {
  Desk desk;
  auto app = desk.app("teams.exe", "Chrome_RenderWidgetHostHWND");
  desk.sim->focus(app.control);
  desk.sim->put_clipboard_text("earlier copy");
  desk.sim->fail_keys([](const KeyEvent& e) { return e.vk == keys::v.vk; }, "blocked");
  auto r = make_clipboard_injector(desk.facilities())->inject("dictated");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "paste key failed: blocked");
  EXPECT_EQ(desk.sim->clipboard_text(), "dictated");
  EXPECT_EQ(desk.sim->text_of(app.control), "");
}

// The rows pin the class rule. "Edit" has to be the entire name, while a rich edit or text box
// name may sit inside a longer one: "MyTextBoxClass" passes, "WindowsForms10.EDIT.app.0.1" does
// not.
TEST(WmPasteInjectorTest, AcceptsEditClassesAndRefusesOthersUntouched) {
  const std::pair<std::string_view, bool> rows[] = {
      {"Edit", true},
      {"RichEdit20W", true},
      {"RICHEDIT50W", true},
      {"WindowsForms10.RichTextBox.app", true},
      {"MyTextBoxClass", true},
      {"EditPlus", false},  // "edit" must be the whole name
      {"WindowsForms10.EDIT.app.0.1", false},
      {"Chrome_RenderWidgetHostHWND", false},
  };
  for (const auto& [cls, accepted] : rows) {
    Desk desk;
    auto app = desk.app("app.exe", std::string(cls));
    desk.sim->focus(app.control);
    desk.sim->put_clipboard_text("earlier copy");
    auto r = make_wmpaste_injector(desk.facilities())->inject("text");
    // Holds for both outcomes: an accepted control gets the text and the clipboard is put back, a
    // refused one must leave the clipboard as it was.
    EXPECT_EQ(desk.sim->clipboard_text(), "earlier copy") << cls;
    if (accepted) {
      EXPECT_TRUE(r) << cls;
      EXPECT_EQ(desk.sim->text_of(app.control), "text") << cls;
      EXPECT_EQ(desk.clock->slept, std::chrono::milliseconds(280));
    } else {
      ASSERT_FALSE(r) << cls;
      EXPECT_EQ(r.error().message(),
                fmt::format("focused control class '{}' does not honor WM_PASTE — falling through", cls));
      EXPECT_EQ(desk.sim->text_of(app.control), "");
      EXPECT_EQ(desk.sim->clipboard_custom(platform::clipboard_history_format), std::nullopt);
    }
  }
}

// Two different causes give the same message: no window in the foreground, and a focused window
// whose thread information cannot be read.
TEST(WmPasteInjectorTest, NoFocusedControl) {
  Desk desk;
  auto app = desk.app("app.exe", "Edit");
  const std::string expected = "no focused control for WM_PASTE";

  auto r = make_wmpaste_injector(desk.facilities())->inject("x");  // nothing in the foreground
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), expected);

  desk.sim->focus(app.control);
  desk.sim->fail_gui_thread_info(app.window);
  r = make_wmpaste_injector(desk.facilities())->inject("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), expected);
  EXPECT_EQ(desk.sim->text_of(app.control), "");
}

TEST(WmPasteInjectorTest, HungTargetTimesOutAndTheClipboardIsBack) {
  // Real time: the wait is the window system's own time-out.
  auto sim = std::make_shared<platform::sim::SimDesktop>(base::system_clock());
  // The simulator is wired by hand here because the Desk's clock only records sleeps. fill has to
  // run before injection_platform takes p.
  platform::Platform p;
  sim->fill(p);
  const auto pid = sim->add_process(R"(C:\apps\legacy.exe)");
  const auto window = sim->add_window(pid, {.title = "Legacy", .class_name = "Main"});
  const auto control = sim->add_control(window, {.class_name = "Edit"});
  sim->focus(control);
  sim->put_clipboard_text("earlier copy");
  // The top-level window is marked as hung, not the control, yet the paste sent to the control
  // must time out as well.
  sim->set_hung(window, true);

  const auto start = std::chrono::steady_clock::now();
  auto r = make_wmpaste_injector(injection_platform(p, base::system_clock()))->inject("text");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WM_PASTE timed out — the target window does not respond");
  EXPECT_EQ(sim->clipboard_text(), "earlier copy");
  // At least two seconds proves that the time-out was really waited for; the upper limit leaves
  // one second for a slow machine. The earlier copy is back even though the paste failed.
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace morvane::injection
