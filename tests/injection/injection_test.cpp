/*
 * Runs the injection code against a simulated desktop and compares what the target control holds
 * with what the injection state believes it holds. A process name selects a chain of injectors,
 * which reach the focused control by key events, the clipboard or a paste message. The shared
 * InjectionState carries the live text and the last final segment from one call to the next, and
 * corrections and take-backs are worked out from it. A control therefore needs the focus before
 * text is sent, and sent batches are cleared before the keys of a single step are counted.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "context/context.hpp"
#include "fixture.hpp"
#include "injection/injection.hpp"

namespace morvane::injection {
namespace {

using platform::KeyEvent;
using testing::App;
using testing::Desk;
namespace keys = platform::keys;

// Counts presses in the batches recorded since the last clear_sent_batches, so callers clear first
// when they want one step alone. Releases are skipped so that a press and its release count once,
// and Unicode events are skipped because they carry their character in scan, not a key in vk.
std::size_t count_key_downs(const platform::sim::SimDesktop& sim, platform::Key key) {
  std::size_t n = 0;
  for (const auto& batch : sim.sent_batches())
    for (const KeyEvent& e : batch) n += (!e.is_unicode() && e.vk == key.vk && !e.is_up()) ? 1 : 0;
  return n;
}

// The desk must be declared before the state, since members are initialised in that order and the
// state's initialiser calls desk.facilities().
struct InjectionTest : ::testing::Test {
  Desk desk;
  std::shared_ptr<InjectionState> state =
      register_injectors(*load_injection_profiles(builtin_profiles_text()), desk.facilities());
};

TEST_F(InjectionTest, RegistersTheThreeInjectorsInOrder) {
  std::vector<std::string_view> names;
  for (const auto& i : state->injectors()) names.push_back(i->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"keystroke", "clipboard", "wmpaste"}));
  EXPECT_EQ(state->last_segment(), std::nullopt);
  EXPECT_EQ(state->live_text(), "");
}

// All rows share one state, so each success must overwrite the last segment of the row before. The
// clipboard must hold "kept" afterwards even when the text went through it.
TEST_F(InjectionTest, FinalSegmentLandsByTheFirstInjectorOfTheChainThatWorks) {
  struct Row {
    std::string exe, control_class;
    std::string injector;
  };
  const Row rows[] = {
      {"notepad.exe", "Edit", "wmpaste"},                           // wmpaste, keystroke
      {"chrome.exe", "Chrome_RenderWidgetHostHWND", "keystroke"},  // wmpaste refused
      {"takecare.exe", "TcFieldWindow", "clipboard"},              // wmpaste refused, clipboard next
  };
  for (const Row& row : rows) {
    App app = desk.app(row.exe, row.control_class);
    desk.sim->focus(app.control);
    desk.sim->put_clipboard_text("kept");
    // Removes the four characters of ".exe", so "notepad.exe" becomes "notepad". A row whose name
    // has another ending would give the wrong process name.
    const std::string process = context::normalize_process_name(row.exe.substr(0, row.exe.size() - 4));
    auto r = inject_segment(*state, process, "Pat. mår bra.\nBT 120/80", false);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, (SegmentOutcome{SegmentOutcome::Kind::injected, row.injector}));
    EXPECT_EQ(desk.sim->text_of(app.control), "Pat. mår bra.\nBT 120/80") << row.exe;
    EXPECT_EQ(desk.sim->clipboard_text(), "kept") << row.exe;
    EXPECT_EQ(state->last_segment()->injector, row.injector);
  }
}

TEST_F(InjectionTest, AllInjectorsFailing) {
  App app = desk.app("legacy.exe", "LegacyCanvas");
  desk.sim->focus(app.control);
  // Refusing every key event stops both the keystroke injector and the clipboard injector, which
  // needs keys for its paste shortcut. The paste message needs no keys and fails on the control
  // class instead.
  desk.sim->fail_keys([](const KeyEvent&) { return true; }, "input blocked");
  log::Capture capture;
  auto r = inject_segment(*state, "legacy", "abc", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "all injection methods failed: "
            "wmpaste: focused control class 'LegacyCanvas' does not honor WM_PASTE — falling through; "
            "keystroke: keystroke injection failed: input blocked; "
            "clipboard: paste modifier press failed: input blocked");
  // A failed segment must not be remembered, or a later take-back would erase text that was never
  // inserted.
  EXPECT_EQ(state->last_segment(), std::nullopt);
  EXPECT_TRUE(capture.texts("morvane_deradez_desktop::injection").empty());
}

// The four characters of "text" cost four Backspaces, and the text already in the control stays. A
// second take-back succeeds without sending a key or writing a log line, because the first one
// used up the remembered segment.
TEST_F(InjectionTest, TakesBackExactlyTheLastSegment) {
  App app = desk.app("chrome.exe", "Chrome_RenderWidgetHostHWND");
  desk.sim->focus(app.control);
  desk.sim->set_text_of(app.control, "Före. ");
  log::Capture capture;
  ASSERT_TRUE(inject_segment(*state, "chrome", "text", false));
  EXPECT_EQ(desk.sim->text_of(app.control), "Före. text");

  desk.sim->clear_sent_batches();
  auto r = inject_segment(*state, "chrome", "", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, SegmentOutcome::Kind::deleted);
  EXPECT_EQ(count_key_downs(*desk.sim, keys::backspace), 4u);
  EXPECT_EQ(desk.sim->text_of(app.control), "Före. ");

  desk.sim->clear_sent_batches();
  r = inject_segment(*state, "chrome", "", true);  // nothing left to take back
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, SegmentOutcome::Kind::deleted);
  EXPECT_TRUE(desk.sim->sent_batches().empty());
  EXPECT_EQ(capture.texts("morvane_deradez_desktop::injection"),
            (std::vector<std::string>{"injected final segment method=keystroke chars=4",
                                      "deleted last segment method=keystroke"}));
}

// The four characters here are five UTF-16 units and ten UTF-8 bytes. Counting either of those
// would send too many Backspaces and erase the "x" in front. Text that arrived through the
// clipboard is taken back with Backspaces too.
TEST_F(InjectionTest, TakeBackCountsScalarValues) {
  App app = desk.app("teams.exe", "Chrome_RenderWidgetHostHWND");  // clipboard first
  desk.sim->focus(app.control);
  desk.sim->set_text_of(app.control, "x");
  auto r = inject_segment(*state, "teams", "åäö😀", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->injector, "clipboard");
  desk.sim->clear_sent_batches();
  ASSERT_TRUE(inject_segment(*state, "teams", "", true));
  EXPECT_EQ(count_key_downs(*desk.sim, keys::backspace), 4u);
  EXPECT_EQ(desk.sim->text_of(app.control), "x");
}

TEST_F(InjectionTest, TakeBackIsRefusedOnceTheFocusMovedElsewhere) {
  App chat = desk.app("chrome.exe", "Chrome_RenderWidgetHostHWND");
  App record = desk.app("cosmic.exe", "CosmicField");
  desk.sim->focus(chat.control);
  ASSERT_TRUE(inject_segment(*state, "chrome", "hello", false));

  desk.sim->focus(record.control);
  desk.sim->set_text_of(record.control, "Anamnes: frisk");
  desk.sim->clear_sent_batches();
  auto r = inject_segment(*state, "cosmic", "", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(desk.sim->sent_batches().empty());
  EXPECT_EQ(desk.sim->text_of(record.control), "Anamnes: frisk");
  EXPECT_EQ(desk.sim->text_of(chat.control), "hello");
  // The refusal also forgets the segment.
  EXPECT_EQ(state->last_segment(), std::nullopt);
}

TEST_F(InjectionTest, LiveTextFollowsEachPartialExactly) {
  App app = desk.app("winword.exe", "_WwG");
  desk.sim->focus(app.control);
  desk.sim->set_text_of(app.control, "> ");
  struct Step {
    std::string_view partial;
    std::size_t backspaces;
    std::string_view typed;  // the text of the typed run
  };
  // The steps build on each other, and each correction keeps the common beginning. From "hello
  // world" to "hello there" the first six characters stay, five Backspaces remove "world" and
  // "there" is typed. Backspaces count whole characters, so emptying "hellö 😀" takes seven.
  const Step steps[] = {
      {"hello wor", 0, "hello wor"},
      {"hello world", 0, "ld"},
      {"hello there", 5, "there"},    // replaced
      {"hello", 6, ""},               // shrinking
      {"hello", 0, ""},               // unchanged: nothing synthesised
      {"hellö 😀", 1, "ö 😀"},
      {"", 7, ""},
  };
  for (const Step& step : steps) {
    desk.sim->clear_sent_batches();
    ASSERT_TRUE(update_live_text(*state, "winword", step.partial)) << step.partial;
    EXPECT_EQ(state->live_text(), step.partial);
    EXPECT_EQ(desk.sim->text_of(app.control), fmt::format("> {}", step.partial));
    EXPECT_EQ(count_key_downs(*desk.sim, keys::backspace), step.backspaces) << step.partial;
    // Text is gathered as UTF-16 units because the emoji is sent as two surrogates, one event pair
    // each. Releases are left out, or each unit would appear twice.
    std::u16string typed;
    for (const auto& batch : desk.sim->sent_batches())
      for (const KeyEvent& e : batch)
        if (e.is_unicode() && !e.is_up()) typed.push_back(static_cast<char16_t>(e.scan));
    EXPECT_EQ(typed, unicode::utf8_to_utf16_lossy(step.typed)) << step.partial;
  }
}

TEST_F(InjectionTest, FinalSegmentReplacesTheLiveText) {
  App app = desk.app("takecare.exe", "TcFieldWindow");  // clipboard before keystroke
  desk.sim->focus(app.control);
  ASSERT_TRUE(update_live_text(*state, "takecare", "hello there"));
  desk.sim->clear_sent_batches();
  auto r = inject_segment(*state, "takecare", "Hello there.", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->injector, "clipboard");
  // The eleven Backspaces are the length of "hello there". The live text has to be gone before the
  // paste, or both versions would stand in the control.
  EXPECT_EQ(count_key_downs(*desk.sim, keys::backspace), 11u);
  EXPECT_EQ(state->live_text(), "");
  EXPECT_EQ(desk.sim->text_of(app.control), "Hello there.");
}

TEST_F(InjectionTest, LiveTextStaysTrueToTheTargetAfterAPartialFailure) {
  App app = desk.app("winword.exe", "_WwG");
  desk.sim->focus(app.control);
  ASSERT_TRUE(update_live_text(*state, "winword", "hello world"));

  // Two Backspaces get through, the third is refused.
  int allowed = 2;
  // The counter is tested last, so only Backspace presses use it up: with 2 allowed, two pass and
  // the third fails. The closing argument limits the rule to one failure.
  desk.sim->fail_keys([&](const KeyEvent& e) { return e.vk == keys::backspace.vk && !e.is_up() && allowed-- <= 0; },
                      "blocked", 1);
  ASSERT_FALSE(update_live_text(*state, "winword", "hello there"));
  EXPECT_EQ(desk.sim->text_of(app.control), "hello wor");
  // The live text must shrink by exactly the two characters removed, since the next correction is
  // computed from it.
  EXPECT_EQ(state->live_text(), "hello wor");

  // A typed run that fails after a Tab went through.
  desk.sim->fail_keys([](const KeyEvent& e) { return e.is_unicode() && e.scan == 'X'; }, "blocked", 1);
  ASSERT_FALSE(update_live_text(*state, "winword", "hello wor\tX"));
  EXPECT_EQ(desk.sim->text_of(app.control), "hello wor\t");
  EXPECT_EQ(state->live_text(), "hello wor\t");

  // Later corrections start from what the target really holds.
  ASSERT_TRUE(update_live_text(*state, "winword", "hello there"));
  // From "hello wor" plus a Tab, the shared part is "hello ", so four characters go, the Tab among
  // them, before "there" is typed.
  EXPECT_EQ(desk.sim->text_of(app.control), "hello there");

  // A final segment whose live-text removal fails half-way is not injected; the rest stays live.
  allowed = 3;
  desk.sim->fail_keys([&](const KeyEvent& e) { return e.vk == keys::backspace.vk && !e.is_up() && allowed-- <= 0; },
                      "blocked", 1);
  auto r = inject_segment(*state, "winword", "Final.", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backspace failed: blocked");
  EXPECT_EQ(desk.sim->text_of(app.control), "hello th");
  EXPECT_EQ(state->live_text(), "hello th");
  // The retry works because the failure rule is spent. It removes the remaining eight characters
  // of "hello th" and then injects the segment.
  ASSERT_TRUE(inject_segment(*state, "winword", "Final.", false));
  EXPECT_EQ(desk.sim->text_of(app.control), "Final.");
}

// Live text typed into one control, the user clicks into a record field: nothing of the field's
// own text may go, whether the final or another partial comes next.
TEST_F(InjectionTest, LiveTextBackspacesNeverReachAControlItWasNotTypedInto) {
  // Each pass builds its own desk and state, so live text from the first pass can't affect the
  // second.
  for (bool final_next : {true, false}) {
    SCOPED_TRACE(final_next ? "final" : "partial");
    Desk d;
    auto s = register_injectors(*load_injection_profiles(builtin_profiles_text()), d.facilities());
    App chat = d.app("chrome.exe", "Chrome_RenderWidgetHostHWND");
    App record = d.app("cosmic.exe", "CosmicField");
    d.sim->focus(chat.control);
    ASSERT_TRUE(update_live_text(*s, "chrome", "hello there"));

    d.sim->focus(record.control);
    d.sim->set_text_of(record.control, "Anamnes: frisk");
    d.sim->clear_sent_batches();
    log::Capture capture;
    if (final_next) {
      ASSERT_TRUE(inject_segment(*s, "cosmic", " Hello.", false));
      EXPECT_EQ(d.sim->text_of(record.control), "Anamnes: frisk Hello.");
      EXPECT_EQ(s->live_text(), "");
    } else {
      // The new control holds none of the earlier live text, so the whole partial is typed. A
      // correction based on the old control would have sent two Backspaces into the record's own
      // text.
      ASSERT_TRUE(update_live_text(*s, "cosmic", "hello the"));
      EXPECT_EQ(d.sim->text_of(record.control), "Anamnes: friskhello the");
      EXPECT_EQ(s->live_text(), "hello the");
      // Corrections now go to the field the live text moved to.
      ASSERT_TRUE(update_live_text(*s, "cosmic", "hello"));
      EXPECT_EQ(d.sim->text_of(record.control), "Anamnes: friskhello");
    }
    // The four Backspaces in the partial case come from the later step from "hello the" to
    // "hello", after the live text had moved. The change of focus itself causes none.
    EXPECT_EQ(count_key_downs(*d.sim, keys::backspace), final_next ? 0u : 4u);
    EXPECT_EQ(d.sim->text_of(chat.control), "hello there");
    EXPECT_TRUE(capture.contains("the focus has moved away from the window of the live text")) << fmt::format("{}", fmt::join(capture.texts(), "\n"));
  }
}

// Clearing only forgets the live text. The following segment is added after "partial" instead of
// replacing it.
TEST_F(InjectionTest, ClearingLiveTextLeavesTheTargetAlone) {
  App app = desk.app("winword.exe", "_WwG");
  desk.sim->focus(app.control);
  ASSERT_TRUE(update_live_text(*state, "winword", "partial"));
  state->clear_live_text();
  EXPECT_EQ(state->live_text(), "");
  ASSERT_TRUE(inject_segment(*state, "winword", " final", false));
  EXPECT_EQ(desk.sim->text_of(app.control), "partial final");
}

TEST_F(InjectionTest, ItsOwnKeysReachTheHookWithTheMarkerWhileTheGuardIsUp) {
  App app = desk.app("chrome.exe", "Chrome_RenderWidgetHostHWND");
  desk.sim->focus(app.control);
  std::size_t seen = 0, unmarked = 0, unguarded = 0;
  // The hook returns false to let events through while it counts them. It checks the guard at the
  // moment of each event, using the same clock that the injectors were given, as another clock
  // would make the deadline meaningless.
  desk.sim->set_pre_dispatch([&](const platform::sim::SimInputEvent& e) {
    ++seen;
    if (e.extra_info != platform::synthetic_input_marker || !e.injected) ++unmarked;
    if (!synthetic_input_active(desk.clock->now())) ++unguarded;
    return false;
  });
  ASSERT_TRUE(inject_segment(*state, "chrome", "ab\tc", false));
  ASSERT_TRUE(update_live_text(*state, "chrome", "x"));
  // Each character is a press and a release: four in "ab", Tab and "c" make eight events, and "x"
  // adds two.
  EXPECT_EQ(seen, 10u);
  EXPECT_EQ(unmarked, 0u);
  EXPECT_EQ(unguarded, 0u);
  EXPECT_EQ(desk.sim->text_of(app.control), "ab\tcx");

  // A hook that swallows events keeps them from the control.
  desk.sim->set_pre_dispatch([](const platform::sim::SimInputEvent&) { return true; });
  // The update still reports success when the hook swallows its keys, so a successful send is no
  // proof that the text arrived.
  ASSERT_TRUE(update_live_text(*state, "chrome", "xy"));
  EXPECT_EQ(desk.sim->text_of(app.control), "ab\tcx");
}

}  // namespace
}  // namespace morvane::injection
