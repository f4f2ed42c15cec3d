// The dictation road on the simulated desktop: the real controller, capture chain, gateway
// stream (against the gateway peer on 127.0.0.1), injection and hotkey listener. Delayed tasks
// run on a manual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "base/log.hpp"
#include "core/dictation.hpp"
#include "core/events.hpp"
#include "core/skipping_clock.hpp"
#include "devstack/desktop_rig.hpp"
#include "devstack/devstack.hpp"

namespace morvane::core {
namespace {

using namespace std::chrono_literals;
using devstack::DesktopRig;
using devstack::RigOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Runs dictations from the microphone to the text field and compares the states the overlay page
// receives. A start opens the capture and the gateway stream, the stream's events reach a driver,
// and the driver types text and emits states. `Dictation` tests take that whole road, `Driven`
// hands the driver a finished list of events, and `LiveDriven` feeds it while it runs. Delays pass
// only when a test moves the manual clock, whereas network and task work takes real time and is
// polled for. States are compared as exact strings, so key order and number format matter.
constexpr std::string_view listening0 = R"({"state":"listening","level":0.0})";
constexpr std::string_view transcribing = R"({"state":"transcribing"})";
constexpr std::string_view idle = R"({"state":"idle"})";
constexpr std::string_view injected = R"({"state":"injected"})";

using testing::SkippingClock;

// Blocks the test thread until the task has finished, and rethrows what it threw. A coroutine may
// therefore take the rig by reference. Work that the task spawns for later, such as a delayed
// return to idle, is not waited for.
void run(DesktopRig& rig, Task<void> task) {
  asio::co_spawn(rig.app->handle().runtime().executor(), std::move(task), asio::use_future).get();
}

// Rigs are created in the test bodies or in a derived fixture, so they are destroyed before the
// stack, clock and log capture they use.
struct Dictation : ::testing::Test {
  log::Capture logs;
  std::shared_ptr<SkippingClock> clock = std::make_shared<SkippingClock>();
  devstack::DevStack stack;

  // Hands the rig the test's own clock, so that a test decides when its delays run out, and the
  // token and address of the stack, so that its stream reaches this gateway.
  RigOptions options(std::string settings = R"({"sounds": false})") {
    RigOptions o;
    o.clock = clock;
    o.settings_json = std::move(settings);
    o.token = stack.options().token;
    o.gateway_url = stack.gateway_url();
    return o;
  }
  // How far `advance_until` may run past a timer on a loaded machine: it moves the clock on
  // while the task the timer woke has not run yet. Early is never allowed; late by this much is.
  static constexpr std::chrono::milliseconds catch_up{400};
  // Moves the manual clock on in small steps until `pred` holds; the time it took, or nullopt
  // after `limit`.
  std::optional<std::chrono::milliseconds> advance_until(const std::function<bool()>& pred,
                                                         std::chrono::milliseconds limit = 20s,
                                                         std::chrono::milliseconds step = 50ms) {
    std::this_thread::sleep_for(5ms);  // lets the task that arms the timer reach it
    for (std::chrono::milliseconds t{0}; t <= limit; t += step) {
      // `t` counts clock time, not real time. With steps of 50 ms, a 900 ms timer is due after 18
      // steps and is seen at `t` = 900. If its task needs more than the 5 ms granted below, the
      // result is 950 or later.
      if (pred()) return t;
      clock->advance(step);
      // Gives the task that the step woke a moment of real time. The result is not needed, because
      // the next turn asks `pred` again.
      DesktopRig::eventually(pred, 5ms);
    }
    return std::nullopt;
  }
  // The same for a road that alternates between real network work and waits on the clock (the
  // reconnection's back-off): the clock moves only while a timer waits, never while an attempt is
  // still under way, however slow the machine.
  std::optional<std::chrono::milliseconds> advance_between_attempts(const std::function<bool()>& pred,
                                                                    std::chrono::milliseconds limit,
                                                                    std::chrono::milliseconds step) {
    for (std::chrono::milliseconds t{0}; t <= limit; t += step) {
      if (pred()) return t;
      // While an attempt is under way no timer waits, so this holds the clock still. Moving it
      // regardless would use up `limit` on a slow machine before the attempts were through.
      clock->wait_for_pending(1, std::chrono::seconds(10));
      // Asked again because the attempt may have succeeded during the wait, and then the clock
      // should not move any further.
      if (pred()) return t;
      clock->advance(step);
      DesktopRig::eventually(pred, 5ms);
    }
    return std::nullopt;
  }
  // Matches the whole payload, so "listening" with another level is not counted as `listening0`.
  std::size_t count(const DesktopRig& rig, std::string_view state) {
    auto s = rig.states();
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), state));
  }
  // `n` counts from 1. Waits for the upgrade to complete, since a connection that is merely listed
  // may still be refused.
  bool connected(std::size_t n = 1) {
    return stack.gateway().wait_until([n](auto& c) { return c.size() >= n && c[n - 1].upgraded; });
  }
};

TEST_F(Dictation, PushToTalkTypesTheFinalTextIntoTheNotepadAndReturnsToIdle) {
  DesktopRig rig(options());
  run(rig, start_dictation(rig.controller));
  ASSERT_TRUE(rig.controller->active.load());
  ASSERT_TRUE(connected());
  rig.pump_microphone(100);
  run(rig, stop_dictation(rig.controller));
  // The clock stands still here: the text has to arrive through network and injection alone,
  // without any delay running out.
  ASSERT_TRUE(DesktopRig::eventually([&] { return rig.notepad_text() == stack.options().transcript; }))
      << rig.notepad_text();
  // Nothing has moved the clock so far, so the full delay before idle is measured here. Accepted
  // is 900 ms up to 1000 + 400 = 1400 ms.
  auto after = advance_until([&] { return rig.saw_state(idle); });
  ASSERT_TRUE(after);
  EXPECT_GE(*after, 900ms);
  EXPECT_LE(*after, 1000ms + catch_up);
  EXPECT_FALSE(rig.controller->active.load());
  EXPECT_FALSE(rig.controller->session.value.has_value());
  auto changes = rig.state_changes();
  // How many levels arrive depends on timing, so only level 0.0 is kept. This has to come before
  // `unique`: 0.0, 0.3, 0.0 first becomes 0.0, 0.0 and only then a single entry.
  changes.erase(std::remove_if(changes.begin(), changes.end(),
                               [](auto& s) { return s.starts_with(R"({"state":"listening")") && s != listening0; }),
                changes.end());
  changes.erase(std::unique(changes.begin(), changes.end()), changes.end());  // the gateway's ready: listening again
  EXPECT_THAT(changes, ElementsAre(listening0, transcribing, injected, idle));
  // Only the partials go to the page as transcripts; the final text goes into the notepad.
  EXPECT_THAT(rig.transcripts(), ElementsAre(R"({"partial":"Patienten mår"})", R"({"partial":"Patienten mår bra och"})"));
  auto texts = stack.gateway().connections().at(0).texts_of("session.start");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], ::testing::HasSubstr(R"("appCategory":"word_processor")"));
  EXPECT_THAT(texts[0], ::testing::HasSubstr(R"("language":"sv")"));
  // "idle" is recorded when it is emitted; the hide that follows it may still be under way.
  EXPECT_TRUE(DesktopRig::eventually([&] { return !rig.overlay_visible(); }));
}

TEST_F(Dictation, TheCommitFollowsTheLastCapturedFrame) {
  DesktopRig rig(options());
  run(rig, start_dictation(rig.controller));
  ASSERT_TRUE(connected());
  // 400 buffers of 10 ms: 200 frames of 20 ms, most of them still queued when the stop comes.
  rig.pump_microphone(400);
  run(rig, stop_dictation(rig.controller));
  ASSERT_TRUE(stack.gateway().wait_until([](auto& c) { return !c[0].texts_of("audio.commit").empty(); }));
  const auto frames = stack.gateway().connections().at(0).frames;
  // Counts audio up to the first commit and passes over the other text messages, such as the
  // session start.
  std::size_t binaries_before_commit = 0;
  for (const auto& f : frames) {
    if (f.text && f.data.find("audio.commit") != std::string::npos) break;
    if (!f.text) ++binaries_before_commit;
  }
  EXPECT_EQ(binaries_before_commit, 200u);
  // The total equals the count before the commit, so no audio followed it. The first check alone
  // would miss frames sent too late.
  EXPECT_EQ(stack.gateway().connections().at(0).binary_frames(), 200u);
}

// `token` and `microphone` tell what the rig has; `state` is the one payload the start must emit.
struct Refusal {
  const char* name;
  bool token;
  bool microphone;
  std::string_view state;
};

TEST_F(Dictation, StartsThatCannotRunShowTheirErrorThenIdleAfter1800Ms) {
  for (const Refusal& r : {Refusal{"no token", false, true, R"({"state":"error","message":"not_logged_in","retryable":false})"},
                           Refusal{"no microphone", true, false,
                                   R"({"state":"error","message":"microphone_unavailable","retryable":false})"}}) {
    SCOPED_TRACE(r.name);
    auto o = options();
    if (!r.token) o.token.reset();
    if (!r.microphone) o.microphone.reset();
    DesktopRig rig(o);
    run(rig, start_dictation(rig.controller));
    // The error is the only state, so the page never showed "listening" for a start that could not
    // run.
    EXPECT_THAT(rig.states(), ElementsAre(r.state));
    EXPECT_FALSE(rig.controller->active.load());
    EXPECT_TRUE(rig.overlay_visible());
    // A refused start still uses up a generation, unlike a start while paused, which leaves the
    // number alone.
    EXPECT_EQ(rig.controller->generation.load(), 1u);
    auto after = advance_until([&] { return rig.saw_state(idle); });
    ASSERT_TRUE(after);
    EXPECT_GE(*after, 1800ms);
    EXPECT_LE(*after, 1850ms + catch_up);
    // "idle" is recorded when it is emitted; the hide that follows it may still be under way.
  EXPECT_TRUE(DesktopRig::eventually([&] { return !rig.overlay_visible(); }));
    // Both cases share one stack, so the empty list shows that neither of them opened a
    // connection.
    EXPECT_TRUE(stack.gateway().connections().empty());
  }
}

TEST_F(Dictation, AStopWithoutAFinalTimesOutAfter15Seconds) {
  testpeers::GatewayScript silent;
  stack.gateway().push_script(silent);  // no answer to the commit
  DesktopRig rig(options());
  run(rig, start_dictation(rig.controller));
  ASSERT_TRUE(connected());
  rig.pump_microphone(20);
  run(rig, stop_dictation(rig.controller));
  constexpr std::string_view timeout = R"({"state":"error","message":"session_timeout","retryable":true})";
  // The default limit of 20 s leaves room for the 15 s timeout. The latest accepted time is 15050
  // + 400 = 15450 ms.
  auto after = advance_until([&] { return rig.saw_state(timeout); });
  ASSERT_TRUE(after);
  EXPECT_GE(*after, 15s);
  EXPECT_LE(*after, 15050ms + catch_up);
  EXPECT_TRUE(DesktopRig::eventually([&] { return !rig.controller->active.load(); }));  // finished right after
  // Counts from zero again, so the result is the time after the timeout error, not after the stop.
  auto idle_after = advance_until([&] { return rig.saw_state(idle); });
  ASSERT_TRUE(idle_after);
  EXPECT_GE(*idle_after, 1800ms);
  EXPECT_EQ(rig.notepad_text(), "");
}

// The gateway's codes are in capitals and the page gets them in lower case. `retryable` decides
// whether the session survives the error.
TEST_F(Dictation, GatewayErrorsShowTheirCodeAndOnlyFatalOnesEndTheSession) {
  struct Case {
    const char* code;
    bool retryable;
    std::string_view state;
  };
  for (const Case& k : {Case{"PROVIDER_UNAVAILABLE", true,
                             R"({"state":"error","message":"provider_unavailable","retryable":true})"},
                        Case{"QUOTA_EXCEEDED", false, R"({"state":"error","message":"quota_exceeded","retryable":false})"}}) {
    SCOPED_TRACE(k.code);
    testpeers::GatewayScript script;
    script.after_ready.push_back(testpeers::error_message(k.code, "something went wrong", k.retryable));
    stack.gateway().push_script(script);
    DesktopRig rig(options());
    run(rig, start_dictation(rig.controller));
    ASSERT_TRUE(DesktopRig::eventually([&] { return rig.saw_state(k.state); }));
    if (k.retryable) {
      // Real time in which a driver that wrongly treated the error as fatal would have ended the
      // session.
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(rig.controller->active.load());
      // The session is still running after a retryable error, so it is ended here before the rig
      // goes away.
      run(rig, reset_to_idle(rig.controller));
    } else {
      ASSERT_TRUE(DesktopRig::eventually([&] { return !rig.controller->active.load(); }));
      auto after = advance_until([&] { return rig.saw_state(idle); });
      ASSERT_TRUE(after);
      EXPECT_GE(*after, 1800ms);
    }
  }
}

TEST_F(Dictation, AReconnectionShowsReconnectingAndTheDictationStillLands) {
  testpeers::GatewayScript dropping;
  // The 20 buffers pumped below make 10 frames of 20 ms, so the connection breaks with about half
  // of the audio delivered.
  dropping.drop_after_frames = 5;
  stack.gateway().push_script(dropping);
  DesktopRig rig(options());
  run(rig, start_dictation(rig.controller));
  ASSERT_TRUE(connected());
  rig.pump_microphone(20);
  ASSERT_TRUE(DesktopRig::eventually(
      [&] { return rig.saw_state(R"({"state":"error","message":"reconnecting","retryable":true})"); }));
  // A failed attempt backs off on the clock.
  ASSERT_TRUE(advance_between_attempts([&] {
    // Attempts that fail count as connections too, hence "at least two". What matters is that the
    // latest one was upgraded before the dictation is stopped.
    auto c = stack.gateway().connections();
    return c.size() >= 2 && c.back().upgraded;
  }, 10s, 250ms));
  run(rig, stop_dictation(rig.controller));
  ASSERT_TRUE(DesktopRig::eventually([&] { return rig.notepad_text() == stack.options().transcript; }));
}

TEST_F(Dictation, AGatewayRefusingItsReconnectionsGetsTheTextOnceOrTheLossIsReported) {
  // The connection drops mid-utterance, then the gateway refuses that many attempts in a row. Nine
  // refusals leave the tenth attempt of the schedule: the text lands once. Ten use it up: the
  // dictation ends with the error shown and nothing typed.
  for (const int refusals : {9, 10}) {
    SCOPED_TRACE(refusals);
    // A stack for each pass, so that connections are counted from zero and scripts left over from
    // the first pass cannot answer the second.
    devstack::DevStack fresh;
    testpeers::GatewayScript dropping;
    dropping.drop_after_frames = 5;
    fresh.gateway().push_script(dropping);
    testpeers::GatewayScript refusing;
    refusing.refuse_status = 503;
    // Each connection takes the next script in order: the first one drops, the following ones are
    // refused, and any after that get the gateway's normal answers.
    for (int i = 0; i < refusals; ++i) fresh.gateway().push_script(refusing);
    RigOptions o = options();
    o.gateway_url = fresh.gateway_url();
    DesktopRig rig(o);
    run(rig, start_dictation(rig.controller));
    ASSERT_TRUE(fresh.gateway().wait_until([](auto& c) { return !c.empty() && c[0].upgraded; }));
    rig.pump_microphone(20);
    const auto attempts = [&] { return fresh.gateway().connections().size(); };
    if (refusals == 9) {
      // One dropped connection, nine refusals and the attempt that succeeds make 11. In the other
      // pass one drop and ten refusals make 11 as well, so the count alone does not tell the two
      // apart and the upgrade is checked too.
      ASSERT_TRUE(advance_between_attempts(
          [&] { return attempts() == 11 && fresh.gateway().connections().back().upgraded; }, 40s, 250ms));
      run(rig, stop_dictation(rig.controller));
      ASSERT_TRUE(DesktopRig::eventually([&] { return rig.notepad_text() == fresh.options().transcript; }));
      // Nothing more arrives later: the text was typed once.
      advance_until([] { return false; }, 2s, 250ms);
      EXPECT_EQ(rig.notepad_text(), fresh.options().transcript);
      // Together with the text check above this rules out a second injection, which replayed audio
      // could otherwise cause after a reconnection.
      EXPECT_EQ(count(rig, injected), 1u);
    } else {
      ASSERT_TRUE(advance_between_attempts(
          [&] { return rig.saw_state(R"({"state":"error","message":"provider_unavailable","retryable":false})"); },
          40s, 250ms));
      EXPECT_EQ(attempts(), 11u) << "the first connection and ten attempts";
      EXPECT_EQ(rig.notepad_text(), "");
      EXPECT_EQ(count(rig, injected), 0u);
    }
  }
}

TEST_F(Dictation, AMicrophoneUnpluggedMidUtteranceStillGetsWhatWasSaidTyped) {
  DesktopRig rig(options());
  run(rig, start_dictation(rig.controller));
  ASSERT_TRUE(connected());
  rig.pump_microphone(20);
  // Waits until the session is really under way. `frames` holds text and binary messages alike, so
  // five of them include some audio.
  ASSERT_TRUE(stack.gateway().wait_until([](auto& c) { return !c.empty() && c[0].frames.size() >= 5; }));
  rig.audio->remove_device(std::string(DesktopRig::microphone_name));
  // The log line shows that the capture has noticed the loss. Stopping before that would only test
  // an ordinary stop.
  ASSERT_TRUE(DesktopRig::eventually([&] { return logs.contains("audio stream error: the device was removed"); }));
  run(rig, stop_dictation(rig.controller));
  ASSERT_TRUE(DesktopRig::eventually([&] { return rig.notepad_text() == stack.options().transcript; }));
  ASSERT_TRUE(DesktopRig::eventually([&] { return !rig.controller->active.load(); }));
  EXPECT_FALSE(stack.gateway().connections()[0].texts_of("audio.commit").empty());
  EXPECT_EQ(count(rig, injected), 1u);
}

TEST_F(Dictation, AFailedInjectionIsShownAsInjectionFailed) {
  DesktopRig rig(options());
  // Keystrokes and clipboard both have to fail, because an injector that still worked could
  // deliver the text after the other had failed.
  rig.desktop->fail_keys([](const platform::KeyEvent&) { return true; }, "input is blocked");
  rig.desktop->fail_clipboard(platform::sim::ClipboardOp::set_text, "clipboard is locked");
  run(rig, start_dictation(rig.controller));
  ASSERT_TRUE(connected());
  rig.pump_microphone(20);
  run(rig, stop_dictation(rig.controller));
  ASSERT_TRUE(DesktopRig::eventually(
      [&] { return rig.saw_state(R"({"state":"error","message":"injection_failed","retryable":false})"); }));
  EXPECT_EQ(rig.notepad_text(), "");
  EXPECT_TRUE(logs.contains("injection failed: "));
}

TEST_F(Dictation, PauseCancelsTheDictationAndRefusesStartsUntilResumed) {
  DesktopRig rig(options());
  // `item` and the copy put into the controller refer to the same menu entry, so the new label can
  // be read here after a toggle.
  framework::MenuItem item{std::string(pause_item_id), std::string(pause_text)};
  rig.controller->pause_item.value = item;
  run(rig, start_dictation(rig.controller));
  ASSERT_TRUE(connected());
  run(rig, toggle_pause(rig.controller));
  EXPECT_TRUE(rig.controller->paused.load());
  EXPECT_FALSE(rig.controller->active.load());
  EXPECT_EQ(rig.states().back(), idle);
  EXPECT_TRUE(DesktopRig::eventually([&] { return item.text() == "Återuppta diktering"; }));
  // Waits for "session.end" as the last message. Finding "session.cancel" in the list afterwards
  // therefore means that the cancel was sent before the end.
  EXPECT_TRUE(stack.gateway().wait_until([](auto& c) {
    auto types = c[0].types();
    return !types.empty() && types.back() == "session.end";
  }));
  EXPECT_THAT(stack.gateway().connections()[0].types(), Contains("session.cancel"));

  // A start while paused must leave no trace: no further state, not even an error, and no new
  // generation.
  auto before = rig.states().size();
  run(rig, start_dictation(rig.controller));
  EXPECT_EQ(rig.states().size(), before);
  EXPECT_EQ(rig.controller->generation.load(), 1u);

  run(rig, toggle_pause(rig.controller));
  EXPECT_FALSE(rig.controller->paused.load());
  EXPECT_TRUE(DesktopRig::eventually([&] { return item.text() == "Pausa diktering"; }));
  run(rig, start_dictation(rig.controller));
  EXPECT_TRUE(rig.controller->active.load());
  EXPECT_EQ(rig.controller->generation.load(), 2u);
}

TEST_F(Dictation, TwoQuickStartsMakeOneSession) {
  DesktopRig rig(options());
  auto& rt = rig.app->handle().runtime();
  // Both starts are spawned before either is waited for, so they can overlap on the runtime.
  // Running them one after the other would not test the race.
  auto a = asio::co_spawn(rt.executor(), start_dictation(rig.controller), asio::use_future);
  auto b = asio::co_spawn(rt.executor(), start_dictation(rig.controller), asio::use_future);
  a.get();
  b.get();
  EXPECT_EQ(rig.controller->generation.load(), 1u);
  EXPECT_EQ(count(rig, listening0), 1u);
  ASSERT_TRUE(connected());
  // Leaves a second connection, if one had been started, real time to show up before the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(stack.gateway().connections().size(), 1u);
  EXPECT_EQ(rig.audio->open_input_streams(DesktopRig::microphone_name), 1u);
}

TEST_F(Dictation, DelayedTasksOfAnOlderGenerationDoNothing) {
  DesktopRig rig(options());
  // Generation 2 is current and active; the tasks of generation 1 wake up late.
  rig.controller->generation.store(2);
  rig.controller->active.store(true);
  // Of an older generation, and a dictation is active as well: either one is reason enough to stay
  // quiet. The later steps take the two reasons apart.
  schedule_idle_reset(rig.controller, 1, 100ms);
  schedule_idle_reset(rig.controller, 2, 100ms);  // the current one, but a dictation is active
  resume_listening_later(rig.controller, 1);
  rig.controller->runtime().spawn(transcription_timeout_task(rig.controller, 1));
  // 16 s of clock time goes past every delay armed above, including the 15 s timeout. `nullopt` is
  // the result wanted: no state was emitted.
  EXPECT_FALSE(advance_until([&] { return !rig.states().empty(); }, 16s, 500ms).has_value());
  // With no dictation active, the outdated generation is the only thing left that can keep the
  // next reset quiet.
  rig.controller->active.store(false);
  schedule_idle_reset(rig.controller, 1, 100ms);
  EXPECT_FALSE(advance_until([&] { return !rig.states().empty(); }, 1s).has_value());
  // The counter-check: with the current generation and nothing active the same call does emit
  // idle, so the silence before was not due to a timer that never ran.
  schedule_idle_reset(rig.controller, 2, 100ms);
  EXPECT_TRUE(advance_until([&] { return rig.saw_state(idle); }, 1s).has_value());
}

TEST_F(Dictation, ResetWithNothingRunningEmitsNothing) {
  DesktopRig rig(options());
  run(rig, reset_to_idle(rig.controller));
  run(rig, stop_dictation(rig.controller));
  EXPECT_TRUE(rig.states().empty());
}

TEST_F(Dictation, StopTwiceEmitsTranscribingOnce) {
  // The session must still be transcribing at the toggle: a final answered to the commit would
  // end it first, and the toggle would rightly start the next dictation.
  testpeers::GatewayScript silent;
  stack.gateway().push_script(silent);
  DesktopRig rig(options());
  run(rig, start_dictation(rig.controller));
  run(rig, stop_dictation(rig.controller));
  run(rig, stop_dictation(rig.controller));
  run(rig, toggle_dictation(rig.controller));  // active while transcribing: a stop, which does nothing
  EXPECT_EQ(count(rig, transcribing), 1u);
  // A toggle that had started a new dictation would have made this 2.
  EXPECT_EQ(rig.controller->generation.load(), 1u);
}

// The driver on its own, fed by hand.
struct Driven : Dictation {
  // Queues all events and closes the channel before the driver starts, so it handles them in order
  // and then finds the end. The controller has no session in its slot here; generation 7 exists
  // only in the driver's parameters.
  Task<void> drive(DesktopRig& rig, std::vector<stream::StreamEvent> events, bool cancelled,
                   std::shared_ptr<std::atomic<bool>> flag = nullptr, std::string process = "notepad") {
    auto ch = base::make_channel<stream::StreamEvent>();
    for (auto& e : events) ch.first.send(std::move(e));
    // With the sender still open the driver would wait for more events, and `run` would never
    // return.
    ch.first.reset();
    DriverParams p{std::move(process), rig.controller, std::move(ch.second), 7, false};
    // Swapped in before the value is stored, so that the store reaches the caller's flag. The
    // other way round, the caller's flag would keep its old value.
    if (flag) p.cancelled = flag;
    p.cancelled->store(cancelled);
    co_await drive_session(std::move(p));
  }
};

// After the user cancelled (the page already shows "idle"), nothing the session still delivers
// may show the overlay again: a queued "reconnecting", an error, or the end of a paste that was
// under way when the cancel came.
void expect_no_state_but_idle_after(DesktopRig& rig, const std::vector<std::string>& before) {
  auto after = rig.states();
  // `before` was taken from the same rig and the list of states only grows, so dropping that many
  // entries leaves what came later.
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
  for (const auto& s : after) EXPECT_EQ(s, idle);
  EXPECT_FALSE(rig.overlay_visible());
}

TEST_F(Driven, ACancelledSessionChangesTheStateNoMore) {
  using E = stream::StreamEvent;
  struct Case {
    const char* name;
    std::vector<E> events;
  };
  const Case cases[] = {
      {"reconnecting", {E::Reconnecting{}}},
      {"retryable error", {E::Error{"PROVIDER_UNAVAILABLE", "busy", true}}},
      {"fatal error", {E::Error{"AUTH_FAILED", "no", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopRig rig(options());
    // Puts the page into the state a cancel leaves behind, so any change the driver makes after it
    // can be told apart.
    emit_dictation_state(*rig.controller, DictationStateEvent::idle());
    const auto before = rig.states();
    run(rig, drive(rig, c.events, true));
    expect_no_state_but_idle_after(rig, before);
  }
}

TEST_F(Driven, APasteUnderWayWhenTheUserCancelsShowsNoOutcome) {
  DesktopRig rig(options());
  // Shared by the key hook, the driver and the checks at the end. It starts as false so that the
  // final gets past the driver's check and typing begins.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // A field that takes keystrokes (notepad's edit control is pasted into), where the cancel
  // lands while the injector types: the text goes in, its outcome is not shown.
  const auto pid = rig.desktop->add_process("C:\\Program Files\\App\\someapp.exe");
  const auto window = rig.desktop->add_window(pid, {.title = "someapp", .class_name = "Main"});
  const auto field = rig.desktop->add_control(window, {.class_name = "RichField"});
  rig.desktop->focus(field);
  // Used as a probe rather than to make keys fail: it is called while the injector types, which
  // places the cancel in the middle of the injection.
  rig.desktop->fail_keys(
      [cancelled](const platform::KeyEvent&) {
        cancelled->store(true);
        return false;  // no key fails
      },
      "");
  emit_dictation_state(*rig.controller, DictationStateEvent::idle());
  const auto before = rig.states();
  run(rig, drive(rig, {stream::StreamEvent::Final{"Hej då.", false}}, false, cancelled, "someapp"));
  expect_no_state_but_idle_after(rig, before);
  // Also proves that keystrokes were used. If the text had been pasted without them, the hook
  // might never have run and the test would have shown nothing.
  EXPECT_TRUE(cancelled->load()) << "the cancel came during the paste";
  EXPECT_EQ(rig.desktop->text_of(field), "Hej då.");
}

TEST_F(Driven, AFinalAfterTheUserCancelledIsNotTyped) {
  // The pass without a cancel is the counter-check: the same events must then type the text and
  // show both the partial and the outcome.
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "not cancelled");
    DesktopRig rig(options());
    run(rig, drive(rig, {stream::StreamEvent::Partial{"Hej"}, stream::StreamEvent::Final{"Hej då.", false}}, cancelled));
    EXPECT_EQ(rig.notepad_text(), cancelled ? "" : "Hej då.");
    EXPECT_EQ(rig.saw_state(injected), !cancelled);
    EXPECT_EQ(rig.transcripts().size(), cancelled ? 0u : 1u);
  }
}

// A driver of generation 7 whose session sits in the controller's slot, running; events are
// sent while it runs.
struct LiveDriven : Dictation {
  std::unique_ptr<DesktopRig> rig;
  base::Sender<stream::StreamEvent> events;
  // Keeps the receiving end of the session's input, so a test can read afterwards what the driver
  // told the stream.
  base::Receiver<stream::StreamInput> stream_input;
  std::future<void> done;

  void start(bool live_text = false) {
    rig = std::make_unique<DesktopRig>(options());
    auto [in_tx, in_rx] = base::make_channel<stream::StreamInput>();
    stream_input = std::move(in_rx);
    DictationSession session;
    session.input = std::move(in_tx);
    session.generation = 7;
    // Copied before the session is moved into the slot. Driver and session then share one flag,
    // and a cancel made through the slot reaches the driver.
    auto cancelled = session.cancelled;
    // The same number as in the session and the driver's parameters. With another one the delayed
    // tasks would take themselves for outdated and do nothing.
    rig->controller->generation.store(7);
    rig->controller->active.store(true);
    rig->controller->session.value = std::move(session);
    auto [tx, rx] = base::make_channel<stream::StreamEvent>();
    events = std::move(tx);
    DriverParams p{"notepad", rig->controller, std::move(rx), 7, live_text};
    p.cancelled = std::move(cancelled);  // as start_dictation hands it over
    done = asio::co_spawn(rig->app->handle().runtime().executor(), drive_session(std::move(p)), asio::use_future);
  }
  void TearDown() override {
    // Empty when a test never called `start` or has already finished the driver itself. `done` can
    // be read only once, so a second `get` must not happen.
    if (!rig) return;
    // Closing the channel lets the driver come to its end; without this the `get` below would
    // block forever.
    events.reset();
    done.get();
  }
};

TEST_F(LiveDriven, ListeningAgain700MsAfterEachHandsFreeFinal) {
  start();
  for (std::size_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    // Taken before the event is sent, so one timer more means the driver's delayed task is
    // waiting. If the clock moved before that, the 700 ms would be counted from a later point.
    auto armed = clock->pending();
    events.send(stream::StreamEvent::Final{n == 1 ? "Ett." : " Två.", false});
    ASSERT_TRUE(DesktopRig::eventually([&] { return count(*rig, injected) == n; }));
    ASSERT_TRUE(clock->wait_for_pending(armed + 1));  // the delayed task has reached its timer
    clock->advance(690ms);
    std::this_thread::sleep_for(20ms);
    // After 690 ms this final has not yet brought back "listening", so only the earlier ones
    // count: 0 in the first pass, 1 in the second. The next 10 ms complete the 700.
    EXPECT_EQ(count(*rig, listening0), n - 1);
    clock->advance(10ms);
    EXPECT_TRUE(DesktopRig::eventually([&] { return count(*rig, listening0) == n; }));
  }
  EXPECT_EQ(rig->notepad_text(), "Ett. Två.");
  EXPECT_FALSE(rig->saw_state(idle));
}

TEST_F(LiveDriven, ClosedWhileRunningIsIdle200MsLater) {
  start();
  auto armed = clock->pending();
  events.send(stream::StreamEvent::Closed{});
  ASSERT_TRUE(DesktopRig::eventually([&] { return !rig->controller->active.load(); }));
  EXPECT_FALSE(rig->controller->session.value.has_value());
  ASSERT_TRUE(clock->wait_for_pending(armed + 1));  // the delayed task has reached its timer
  // 190 ms must show nothing and 10 ms more must show idle, which pins the delay to 200 ms within
  // one step.
  clock->advance(190ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(rig->saw_state(idle));
  clock->advance(10ms);
  EXPECT_TRUE(DesktopRig::eventually([&] { return rig->saw_state(idle); }));
  // The stream was told to end.
  bool ended = false;
  while (auto m = stream_input.try_recv()) ended = ended || std::holds_alternative<stream::StreamInput::End>(m->value);
  EXPECT_TRUE(ended);
}

TEST_F(LiveDriven, AfterResetToIdleWhatTheStreamStillDeliversIsNeitherTypedNorShown) {
  // Live text is on, so a partial that slipped through would be typed into the notepad and not
  // merely shown.
  start(true);
  run(*rig, reset_to_idle(rig->controller));
  EXPECT_EQ(rig->states().back(), idle);
  events.send(stream::StreamEvent::Partial{"Hej"});
  events.send(stream::StreamEvent::Final{"Hej då.", false});
  // Closes the channel and waits for the driver before checking. That something did not happen can
  // only be told once all events have been handled.
  events.reset();
  done.get();
  EXPECT_EQ(rig->notepad_text(), "");
  EXPECT_FALSE(rig->saw_state(injected));
  EXPECT_TRUE(rig->transcripts().empty());
  // Tells `TearDown` that nothing is left to finish, since `done` has already been read.
  rig.reset();
}

TEST_F(LiveDriven, LiveTextGoesIntoTheControlInsteadOfTheOverlay) {
  start(true);
  events.send(stream::StreamEvent::Partial{"Hej"});
  ASSERT_TRUE(DesktopRig::eventually([&] { return rig->notepad_text() == "Hej"; })) << rig->notepad_text();
  events.send(stream::StreamEvent::Partial{"Hej på"});
  ASSERT_TRUE(DesktopRig::eventually([&] { return rig->notepad_text() == "Hej på"; })) << rig->notepad_text();
  // The final replaces the live text instead of following it: after "Hej på" the control holds
  // "Hej på dig." and not both in a row.
  events.send(stream::StreamEvent::Final{"Hej på dig.", false});
  ASSERT_TRUE(DesktopRig::eventually([&] { return rig->saw_state(injected); }));
  EXPECT_EQ(rig->notepad_text(), "Hej på dig.");
  EXPECT_TRUE(rig->transcripts().empty());
}

// Levels go to the page only while a dictation runs and has not been stopped: a level that the
// capture delivered after the stop (or after the reset) would flip "transcribing" or "idle" back.
TEST_F(Dictation, CaptureLevelsStopWithTheStop) {
  struct Case {
    const char* name;
    bool active;
    bool stop_requested;
    bool shown;
  };
  const Case cases[] = {
      {"running", true, false, true},
      {"stopped", true, true, false},
      {"reset", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopRig rig(options());
    rig.controller->active.store(c.active);
    auto commit = std::make_shared<CommitHandoff>();
    // The second condition besides `active`: in the "stopped" case the dictation still counts as
    // active, and this flag alone holds the level back.
    commit->stop_requested = c.stop_requested;
    auto [ctx, crx] = base::make_channel<audio::CaptureMessage>();
    auto [itx, irx] = base::make_channel<stream::StreamInput>();
    ctx.send(audio::CaptureLevel{0.5f});
    // Ends the capture after a single level, so the forwarding task returns and `run` can finish.
    ctx.reset();
    run(rig, forward_capture_audio(std::move(crx), std::move(itx), rig.controller, commit));
    EXPECT_EQ(rig.saw_state(R"({"state":"listening","level":0.5})"), c.shown);
  }
}

TEST_F(Driven, ADeleteLastFinalShowsTheCommand) {
  DesktopRig rig(options());
  // The second final has no text and its flag set, which makes it the command: it takes back
  // "Första." typed just before and leaves the notepad empty.
  run(rig, drive(rig, {stream::StreamEvent::Final{"Första.", false}, stream::StreamEvent::Final{"", true}}, false));
  EXPECT_EQ(rig.notepad_text(), "");
  EXPECT_TRUE(rig.saw_state(R"({"state":"command","command":"stryk det"})"));
}

TEST(DictationStateEvent, PayloadsAreCompactInTheirFixedOrder) {
  struct Case {
    DictationStateEvent event;
    std::string_view json;
  };
  // Levels are written with the fewest digits that give back the same 32-bit float, so a third is
  // 0.33333334, and whole numbers keep their ".0". JSON has no NaN or infinity, so both become
  // null. Quotes and newlines in a message are escaped.
  const Case cases[] = {
      {DictationStateEvent::idle(), R"({"state":"idle"})"},
      {DictationStateEvent::listening(0.0f), R"({"state":"listening","level":0.0})"},
      {DictationStateEvent::listening(1.0f), R"({"state":"listening","level":1.0})"},
      {DictationStateEvent::listening(0.1f), R"({"state":"listening","level":0.1})"},
      {DictationStateEvent::listening(1.0f / 3.0f), R"({"state":"listening","level":0.33333334})"},
      {DictationStateEvent::listening(1e-5f), R"({"state":"listening","level":1e-05})"},
      {DictationStateEvent::listening(std::nanf("")), R"({"state":"listening","level":null})"},
      {DictationStateEvent::listening(INFINITY), R"({"state":"listening","level":null})"},
      {DictationStateEvent::transcribing(), R"({"state":"transcribing"})"},
      {DictationStateEvent::injected(), R"({"state":"injected"})"},
      {DictationStateEvent::command_done("stryk det"), R"({"state":"command","command":"stryk det"})"},
      {DictationStateEvent::error("auth_failed", false), R"({"state":"error","message":"auth_failed","retryable":false})"},
      {DictationStateEvent::error("say \"x\"\n", true), R"({"state":"error","message":"say \"x\"\n","retryable":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.to_compact(), c.json);
  EXPECT_EQ(json::to_compact(TranscriptEvent{"Hej å"}.to_json()), R"({"partial":"Hej å"})");
}

TEST_F(Dictation, OverlayVisibilityFollowsTheState) {
  // `active` and `learn` are set on the controller before `event` is emitted; `visible` is what
  // the overlay must be right after.
  struct Step {
    bool active;
    bool learn;
    DictationStateEvent event;
    bool visible;
  };
  // All steps run on one rig in this order, so each starts from the visibility the previous one
  // left.
  const Step steps[] = {
      {false, false, DictationStateEvent::listening(0.5f), false},  // the microphone preview never shows it
      {false, false, DictationStateEvent::error("not_logged_in", false), true},
      {false, false, DictationStateEvent::idle(), false},
      {true, false, DictationStateEvent::listening(0.0f), true},
      {true, false, DictationStateEvent::listening(0.2f), true},
      {false, false, DictationStateEvent::listening(0.2f), false},
      {false, false, DictationStateEvent::transcribing(), true},
      {false, true, DictationStateEvent::idle(), true},  // a field-learning prompt keeps it up
      {false, false, DictationStateEvent::idle(), false},
  };
  DesktopRig rig(options());
  for (const auto& s : steps) {
    rig.controller->active.store(s.active);
    rig.controller->learn_overlay.store(s.learn);
    emit_dictation_state(*rig.controller, s.event);
    EXPECT_EQ(rig.overlay_visible(), s.visible) << s.event.to_compact();
  }
  // One request per change of the wanted value, never a repeat.
  std::vector<std::string> requests;
  for (auto& c : rig.host->sim().calls())
    if (c == "show overlay" || c == "hide overlay") requests.push_back(c);
  // The nine steps make six requests. The first finds the overlay already hidden, the fifth finds
  // it already shown, and the eighth keeps it up for the prompt, so these three ask for nothing.
  EXPECT_THAT(requests, ElementsAre("show overlay", "hide overlay", "show overlay", "hide overlay", "show overlay",
                                    "hide overlay"));
}

TEST(GatewayUrl, FirstNonBlankOfProfileVariableAndBuiltIn) {
  struct Case {
    std::string_view profile;
    std::optional<std::string> variable;
    std::string_view expected;
  };
  // Blank means empty or only whitespace, and the choice then moves on from profile to variable to
  // built-in. Blanks serve only for this test: the address chosen is returned as it was, including
  // the spaces around it.
  const Case cases[] = {
      {"wss://acct.example/v1/stream", std::string("ws://127.0.0.1:1/v1/stream"), "wss://acct.example/v1/stream"},
      {"   ", std::string("ws://127.0.0.1:1/v1/stream"), "ws://127.0.0.1:1/v1/stream"},
      {"", std::string(" \t"), builtin_gateway_url},
      {"", std::nullopt, builtin_gateway_url},
      {" wss://spaced.example ", std::nullopt, " wss://spaced.example "},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_gateway_url(c.profile, c.variable, builtin_gateway_url), c.expected);
  EXPECT_EQ(builtin_gateway_url, "wss://gateway.morvane.ai/v1/stream");
}

TEST(KeyTerms, HeaviestFiftyInStableOrder) {
  std::vector<WordlistEntry> equal;
  // One entry more than the limit, all of equal weight, so what is dropped shows how ties are
  // settled: t50, the last one stored, has to go.
  for (int i = 0; i < 51; ++i) equal.push_back({"t" + std::to_string(i), 1.0});
  auto kept = select_keyterms(equal);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "t0");
  EXPECT_EQ(kept.back(), "t49");
  // Added as the 52nd entry yet expected first, so the weights must be compared before the list is
  // cut to 50.
  equal.push_back({"heavy", 2.0});
  EXPECT_EQ(select_keyterms(equal).front(), "heavy");
}

TEST(Snippets, FirstFiveHundredWithATriggerLaterDuplicateWins) {
  std::vector<Snippet> stored;
  // Entries 1 to 100 have a blank trigger, which leaves s101 to s600, exactly 500. If the blank
  // ones counted towards the limit, the cut would come at s500 and s600 would be missing.
  for (int i = 1; i <= 600; ++i) stored.push_back({i <= 100 ? " " : "s" + std::to_string(i), "e" + std::to_string(i), "l"});
  auto kept = select_snippets(stored);
  EXPECT_EQ(kept.size(), 500u);
  EXPECT_TRUE(kept.contains("s101"));
  EXPECT_TRUE(kept.contains("s600"));
  EXPECT_FALSE(kept.contains(" "));
  auto dup = select_snippets({{"x", "first", ""}, {"x", "second", ""}});
  EXPECT_EQ(dup.at("x"), "second");
}

}  // namespace
}  // namespace morvane::core
