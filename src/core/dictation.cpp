/*
 * Runs one dictation at a time for the shared controller. A start claims a generation number,
 * opens the microphone and launches three tasks: the gateway stream, a forwarder that feeds it
 * audio, and a driver that turns its events into typed text and state events. The session sits in
 * a slot guarded by an async mutex, and whoever takes it out of there winds it down, so a timeout,
 * a final text, a fatal error and a cancel cannot do so twice. A stop only marks the session as
 * stopping; the final text, the stream's end or a timeout finishes it. Delayed tasks compare
 * generations before acting, so leftovers of an old dictation do not disturb a newer one.
 */
#include "core/dictation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "audio/capture.hpp"
#include "audio/sounds.hpp"
#include "auth/auth.hpp"
#include "auth/sync.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "context/context.hpp"
#include "core/controller.hpp"
#include "core/events.hpp"
#include "hotkey/press.hpp"
#include "injection/injection.hpp"
#include "platform/env.hpp"

#ifndef MORVANE_GATEWAY_HOST
// A build may define the macro itself. The value has to be a string literal, because the URL below
// is formed by joining adjacent literals.
#define MORVANE_GATEWAY_HOST "gateway.morvane.ai"
#endif

namespace morvane::core {

const std::string_view builtin_gateway_url = "wss://" MORVANE_GATEWAY_HOST "/v1/stream";

namespace {

constexpr std::string_view target = core_log_target;

// The debug log is optional; without one the line is dropped.
void hotkey_log(DictationController& c, const std::string& line) {
  if (c.debug_log) c.debug_log->append_hotkey_log(line);
}

void send_input(const base::Sender<stream::StreamInput>& input, stream::StreamInput message) {
  // A stream task that has already closed its input is not an error here.
  (void)input.send(std::move(message));
}

// Stopping a capture waits for the capture thread, so it runs off the workers.
Task<void> stop_session_capture(DictationController& c, DictationSession& session) {
  if (!session.capture) co_return;
  auto capture = std::move(*session.capture);
  // Moving the handle out leaves the optional engaged, so the reset is what makes a second call
  // return early, for example when finish_session drops a session whose microphone stop_dictation
  // has already stopped.
  session.capture.reset();
  auto job = [h = std::move(capture)]() mutable {
    audio::stop_capture(std::move(h));
    return 0;
  };
  co_await c.runtime().spawn_blocking(std::move(job));
}

// Dropping a session may stop a capture.
Task<void> drop_session(DictationController& c, DictationSession session) {
  co_await stop_session_capture(c, session);
}

// Takes the session of generation `g` out of the slot, or nothing when the slot holds another.
Task<std::optional<DictationSession>> take_session(DictationController& c, std::optional<std::uint64_t> g) {
  // Check and removal happen under one lock, so of two tasks ending the same generation one gets
  // the session and the other gets nothing. Passing nullopt as `g` accepts any generation.
  auto guard = co_await c.session.mutex.lock();
  if (!c.session.value || (g && c.session.value->generation != *g)) co_return std::nullopt;
  auto session = std::move(*c.session.value);
  c.session.value.reset();
  co_return session;
}

std::optional<std::string> variable(const DictationController& c, std::string_view name) {
  // Without an environment the variable counts as unset, and choose_gateway_url moves on to the
  // built-in address.
  if (!c.platform.env) return std::nullopt;
  return c.platform.env->get(name);
}

}  // namespace

// ---- what a start sends ------------------------------------------------------------------

std::string choose_gateway_url(std::string_view profile_endpoint, const std::optional<std::string>& var,
                               std::string_view builtin) {
  if (!unicode::is_blank(profile_endpoint)) return std::string(profile_endpoint);
  if (var && !unicode::is_blank(*var)) return *var;
  return std::string(builtin);
}

std::vector<std::string> select_keyterms(std::vector<WordlistEntry> entries) {
  // The sort must be stable to keep the stored order among equal weights: a=1, b=3, c=3, d=2 comes
  // out as b, c, d, a. The list is taken by value because it is reordered here and its terms are
  // moved out.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WordlistEntry& a, const WordlistEntry& b) { return a.weight > b.weight; });
  std::vector<std::string> out;
  for (auto& e : entries) {
    if (out.size() == max_keyterms) break;
    out.push_back(std::move(e.term));
  }
  return out;
}

std::map<std::string, std::string> select_snippets(const std::vector<Snippet>& snippets) {
  std::map<std::string, std::string> out;
  std::size_t kept = 0;
  for (const auto& s : snippets) {
    if (kept == max_snippets) break;
    if (unicode::is_blank(s.trigger)) continue;
    // The cap counts accepted entries, not distinct triggers. Blank triggers cost nothing, but a
    // repeated one uses a place: 500 accepted entries with one repeat give a map of 499.
    ++kept;
    out[s.trigger] = s.expansion;
  }
  return out;
}

// ---- the operations ----------------------------------------------------------------------

bool end_mic_preview(DictationController& c) { return end_mic_preview(c.mic_preview); }

// Holds the slot's mutex from the check for an existing session until the new one is stored, so no
// other operation sees a half-built session. Each early return leaves the slot empty and `active`
// untouched.
Task<void> start_dictation(ControllerRef c) {
  if (c->paused.load()) co_return;
  end_mic_preview(*c);

  auto guard = co_await c->session.mutex.lock();
  if (c->session.value) co_return;
  // A generation is claimed even if the start then fails. If generation 5 fails and the user
  // retries at once as 6, the pending idle reset of 5 sees that the number has moved on and leaves
  // the new state alone.
  const std::uint64_t g = c->generation.fetch_add(1) + 1;
  // One copy serves the whole start, so a settings change while the microphone opens cannot mix
  // old and new values.
  const settings::Settings s = c->clone_current_settings();

  // Read before the microphone wait, so the target is the application in front when the dictation
  // was requested. Its process name goes to the driver for typing and its category picks the
  // writing style; without window support it stays unknown and "other".
  context::ForegroundApp fg{std::string(context::unknown_process_name), context::AppCategory::other};
  if (c->platform.windows) fg = context::foreground_app(*c->platform.windows);
  hotkey_log(*c, fmt::format("start_dictation: ctx={}", log::debug(fg.process_name)));

  // Checked before the microphone is opened, so a user who is not logged in gets the error without
  // any capture starting.
  auto token = auth::read_access_token(*c->auth);
  if (!token) {
    emit_dictation_state(*c, DictationStateEvent::error("not_logged_in", false));
    schedule_idle_reset(c, g, idle_after_error);
    co_return;
  }

  // (No structured bindings in coroutines: GCC 12 does not keep them in the frame reliably.)
  auto capture_channel = audio::capture_channel();
  audio::CaptureContext capture_ctx{c->platform.audio, c->shared_clock};
  // Opening the microphone blocks for up to 5 s: on the blocking pool, with the slot still held,
  // so a stop or a second start that arrives meanwhile waits and sees the outcome.
  using CaptureResult = base::Result<audio::CaptureHandle>;
  // (Jobs are named locals: GCC 12 may destroy a lambda temporary of a co_await expression twice.)
  auto open_job = [&capture_ctx, &s, gain = c->microphone_gain,
                   tx = std::move(capture_channel.first)]() mutable -> std::optional<CaptureResult> {
    if (!capture_ctx.audio) return CaptureResult(base::fail("no audio devices on this desktop"));
    return audio::start_audio_capture(capture_ctx, s.mic_device_id, s.noise_suppression,
                                      s.mode == settings::HotkeyMode::toggle, std::move(gain), std::move(tx));
  };
  auto opened = co_await c->runtime().spawn_blocking(std::move(open_job));
  CaptureResult capture = std::move(*opened);
  if (!capture) {
    log::warn(target, "audio capture failed: {:#}", capture.error());
    emit_dictation_state(*c, DictationStateEvent::error("microphone_unavailable", false));
    schedule_idle_reset(c, g, idle_after_error);
    co_return;
  }

  // A non-empty address on the controller replaces the compiled-in one, but still ranks below the
  // account's endpoint and the environment variable.
  std::string url = choose_gateway_url(c->auth->profile_cache.get().endpoint, variable(*c, gateway_url_variable),
                                       c->builtin_gateway_url.empty() ? builtin_gateway_url : c->builtin_gateway_url);
  // The general style applies unless the settings hold one for the foreground application's
  // category.
  settings::WritingStyle style = s.style;
  if (auto it = s.style_per_category.find(std::string(context::to_wire(fg.category)));
      it != s.style_per_category.end()) {
    style = it->second;
  }
  auto keyterms = select_keyterms(auth::load_versioned_wordlist(c->sync.config_dir, auth::wordlist_kind).items);
  auto snippets = select_snippets(auth::load_versioned_snippets(c->sync.config_dir, auth::snippets_kind).items);

  // Two channels link the tasks: the stream writes `events` and the driver reads them, while the
  // forwarder and the session both write `inputs` and the stream reads them.
  auto events = base::make_channel<stream::StreamEvent>();
  auto inputs = base::make_channel<stream::StreamInput>();
  stream::StreamParams params{
      .url = std::move(url),
      .token = std::move(*token),
      .language = s.language,
      .keyterms = std::move(keyterms),
      .snippets = std::move(snippets),
      .mode = s.mode,
      .interim_results = s.live_text,
      .style = style,
      .app_category = fg.category,
      .input = std::move(inputs.second),
      .events = std::move(events.first),
      .network = c->platform.net,
      .clock = c->shared_clock,
  };
  stream::spawn_gateway_stream(c->runtime(), std::move(params));

  DictationSession session;
  session.generation = g;
  // The forwarder gets a copy of the input sender, so this must come before the original is moved
  // into the session. It also shares `commit` with the session, through which a stop and the
  // forwarder agree on who sends the commit.
  session.level_task =
      c->runtime().spawn(forward_capture_audio(std::move(capture_channel.second), inputs.first, c, session.commit), "forward_capture_audio");
  // The driver may run before the session is stored. Its slot checks wait for the mutex held here,
  // so an early Ready still finds the session. The shared `cancelled` flag lets reset_to_idle
  // silence the driver after the session has left the slot.
  c->runtime().spawn(drive_session(DriverParams{fg.process_name, c, std::move(events.second), g, s.live_text, session.cancelled}),
                     "drive_session");
  c->injection->clear_live_text();
  session.input = std::move(inputs.first);
  session.capture = std::move(*capture);
  session.phase = SessionPhase::Running;
  c->session.value = std::move(session);
  guard.unlock();
  // Must precede the "listening" event below, which shows the overlay only while `active` is true.
  c->active.store(true);

  if (s.sounds) {
    audio::play_cue(audio::CueOutput{c->platform.audio, c->shared_clock}, audio::CueKind::Start,
                    audio::parse_sound_theme(s.sound_theme));
  }
  emit_dictation_state(*c, DictationStateEvent::listening(0.0f));
  log::debug(target, "dictation started", {{"gen", static_cast<unsigned long long>(g)},
                                            {"category", context::debug_name(fg.category)}});
}

// Moves a running session to Stopping but leaves it in the slot, so the driver can still match the
// final text to it. A repeated stop finds that phase and returns, so there is no second commit,
// cue or timeout task.
Task<void> stop_dictation(ControllerRef c) {
  auto guard = co_await c->session.mutex.lock();
  if (!c->session.value || c->session.value->phase == SessionPhase::Stopping) co_return;
  auto& session = *c->session.value;
  // The slot stays locked while the capture ends, which keeps the `session` reference valid and
  // makes a new start wait.
  co_await stop_session_capture(*c, session);
  {
    // The commit goes after the last captured frame: the forwarder sends it once it has drained
    // the capture channel, unless it is already done.
    std::lock_guard lock(session.commit->mu);
    // Whichever side comes second sends the commit. If the forwarder has already drained the
    // channel, nobody would read the flag, so it is sent here; otherwise the forwarder sends it
    // after its last frame.
    if (session.commit->forwarder_done) {
      send_input(session.input, stream::StreamInput::Commit{});
    } else {
      session.commit->stop_requested = true;
    }
  }
  session.phase = SessionPhase::Stopping;
  const std::uint64_t g = session.generation;
  guard.unlock();

  {
    std::shared_lock lock(c->settings.lock);
    if (c->settings.value.sounds) {
      audio::play_cue(audio::CueOutput{c->platform.audio, c->shared_clock}, audio::CueKind::Stop,
                      audio::parse_sound_theme(c->settings.value.sound_theme));
    }
  }
  emit_dictation_state(*c, DictationStateEvent::transcribing());
  c->runtime().spawn(transcription_timeout_task(c, g), "transcription_timeout_task");
}

Task<void> toggle_dictation(ControllerRef c) {
  // `active` is read without the slot's mutex and may be stale, but start and stop check the slot
  // again. A toggle while the microphone is still opening goes to start_dictation, which waits and
  // then returns if the slot has been filled.
  if (c->active.load()) {
    co_await stop_dictation(c);
  } else {
    co_await start_dictation(c);
  }
}

// Bounds the wait for the final text to 15 s after a stop. If the session was finished or replaced
// by then, the generation or phase no longer matches and nothing happens. The guard's scope ends
// before finish_session, which locks the same mutex.
Task<void> transcription_timeout_task(ControllerRef c, std::uint64_t g) {
  co_await c->shared_clock->sleep_for(transcription_timeout);
  {
    auto guard = co_await c->session.mutex.lock();
    if (!c->session.value || c->session.value->generation != g || c->session.value->phase != SessionPhase::Stopping)
      co_return;
  }
  log::warn(target, "transcription timed out", {{"gen", static_cast<unsigned long long>(g)}});
  emit_dictation_state(*c, DictationStateEvent::error("session_timeout", true));
  co_await finish_session(c, g);
  schedule_idle_reset(c, g, idle_after_error);
}

// Does nothing when generation `g` is no longer in the slot, so callers need not check first. The
// capture is stopped after the slot has been released, so a new start does not wait for it here.
Task<void> finish_session(ControllerRef c, std::uint64_t g) {
  auto session = co_await take_session(*c, g);
  if (!session) co_return;
  send_input(session->input, stream::StreamInput::End{});
  session->level_task.abort();
  // Needs to be cleared before the caller's idle reset fires, since that reset does nothing while
  // `active` is true.
  c->active.store(false);
  hotkey::clear_hands_free(c->hotkey_press);
  co_await drop_session(*c, std::move(*session));
}

Task<void> reset_to_idle(ControllerRef c) {
  auto session = co_await take_session(*c, std::nullopt);
  if (!session) co_return;
  // Set before "idle" is emitted. The driver tests the flag under the same emit lock, so its late
  // events land before "idle" or not at all.
  session->cancelled->store(true);
  send_input(session->input, stream::StreamInput::Cancel{});
  send_input(session->input, stream::StreamInput::End{});
  session->level_task.abort();
  c->active.store(false);
  hotkey::clear_hands_free(c->hotkey_press);
  emit_dictation_state(*c, DictationStateEvent::idle());
  co_await drop_session(*c, std::move(*session));
}

Task<void> toggle_pause(ControllerRef c) {
  bool was = c->paused.load();
  // A failed exchange reloads `was`, so concurrent toggles each flip the flag once. Afterwards
  // `was` holds the value that was replaced.
  while (!c->paused.compare_exchange_weak(was, !was)) {
  }
  const bool now_paused = !was;
  // `paused` is already true here, so a start arriving during the reset is refused.
  if (now_paused) co_await reset_to_idle(c);
  {
    std::lock_guard lock(c->pause_item.mutex);
    if (auto& item = c->pause_item.value) {
      // The entry names what the next click does, so a paused controller shows the resume text.
      std::string text(now_paused ? resume_text : pause_text);
      // The item and text are copied into the job, which may run after the lock is released.
      c->app.run_on_main_thread([item = *item, text = std::move(text)] { item.set_text(text); });
    }
  }
  log::info(target, "dictation pause toggled", {{"paused", now_paused}});
}

Task<bool> is_session_running(ControllerRef c, std::uint64_t g) {
  auto guard = co_await c->session.mutex.lock();
  // A stopping session counts as not running, so a late Ready or a delayed "listening" does not
  // replace "transcribing".
  co_return c->session.value && c->session.value->generation == g && c->session.value->phase == SessionPhase::Running;
}

// ---- delayed returns ---------------------------------------------------------------------

void schedule_idle_reset(ControllerRef c, std::uint64_t g, std::chrono::milliseconds delay) {
  auto& runtime = c->runtime();
  // The values are passed as parameters, not captures: a coroutine keeps its parameters in its
  // frame, while captures would die with the temporary lambda before the delay ends.
  runtime.spawn(
      [](ControllerRef c, std::uint64_t g, std::chrono::milliseconds delay) -> Task<void> {
        co_await c->shared_clock->sleep_for(delay);
        emit_dictation_state_if(*c, DictationStateEvent::idle(),
                                [&] { return c->generation.load() == g && !c->active.load(); });
      }(std::move(c), g, delay),
      "schedule_idle_reset");
}

void resume_listening_later(ControllerRef c, std::uint64_t g) {
  auto& runtime = c->runtime();
  runtime.spawn(
      [](ControllerRef c, std::uint64_t g) -> Task<void> {
        co_await c->shared_clock->sleep_for(listening_after_final);
        const bool running = co_await is_session_running(c, g);
        if (running) {
          // The slot cannot be awaited inside the predicate, so the phase is checked just before
          // and the predicate repeats what the atomics can tell.
          emit_dictation_state_if(*c, DictationStateEvent::listening(0.0f),
                                  [&] { return c->generation.load() == g && c->active.load(); });
        }
      }(std::move(c), g),
      "resume_listening_later");
}

// ---- the forwarder and the driver --------------------------------------------------------

Task<void> forward_capture_audio(audio::CaptureReceiver capture, base::Sender<stream::StreamInput> input,
                                 ControllerRef c, std::shared_ptr<CommitHandoff> commit) {
  while (auto message = co_await capture.recv()) {
    if (auto* level = std::get_if<audio::CaptureLevel>(&*message)) {
      // Levels stop with the stop: one decided before it must not land after "transcribing".
      emit_dictation_state_if(*c, DictationStateEvent::listening(level->value), [&] {
        // Taken while the state emit lock is held. Code holding `commit->mu` must therefore not
        // emit a state, or the two locks could be taken in opposite orders and deadlock.
        std::lock_guard lock(commit->mu);
        return c->active.load() && !commit->stop_requested;
      });
    } else if (auto* samples = std::get_if<audio::CaptureSamples>(&*message)) {
      send_input(input, stream::StreamInput::Audio{std::move(samples->pcm)});
    }
  }
  std::lock_guard lock(commit->mu);
  // Set in the same critical section that reads `stop_requested`, so a stop sees either a
  // forwarder that will send the commit or one that is done.
  commit->forwarder_done = true;
  if (commit->stop_requested) send_input(input, stream::StreamInput::Commit{});
}

namespace {

// Handles one session's events, with one `on` overload per event type for std::visit. It refers to
// parameters in drive_session's frame, so it must not outlive that coroutine.
struct Driver {
  DriverParams& p;
  DictationController& c() { return *p.controller; }
  bool cancelled() const { return p.cancelled->load(); }
  // A session the user cancelled changes the state no more: its late events (a queued
  // "reconnecting", a paste that was already under way) would show the overlay after "idle".
  void emit(const DictationStateEvent& event) {
    emit_dictation_state_if(c(), event, [this] { return !cancelled(); });
  }

  Task<void> on(const stream::StreamEvent::Ready&) {
    // (Awaited into a variable: GCC 12 miscompiles co_await in an if condition.)
    const bool running = co_await is_session_running(p.controller, p.generation);
    if (running) emit(DictationStateEvent::listening(0.0f));
  }
  Task<void> on(const stream::StreamEvent::Reconnecting&) {
    emit(DictationStateEvent::error("reconnecting", true));
    co_return;
  }
  Task<void> on(const stream::StreamEvent::Partial& partial) {
    if (cancelled()) co_return;
    // Without live text, partials only go to the web views as transcript events; with it, they are
    // typed into the application. A failed live update is reported as retryable and leaves the
    // session running.
    if (!p.live_text) {
      emit_transcript(c(), TranscriptEvent{partial.text});
      co_return;
    }
    bool ok = false;
    try {
      auto state = c().injection;
      auto job = [state, proc = p.process_name, text = partial.text] {
        return injection::update_live_text(*state, proc, text);
      };
      auto r = co_await c().runtime().spawn_blocking(std::move(job));
      ok = r.has_value();
    } catch (const std::exception&) {
      ok = false;
    }
    if (!ok) emit(DictationStateEvent::error("injection_failed", true));
  }
  Task<void> on(const stream::StreamEvent::Final& final) {
    // A session the user cancelled types nothing more, whatever its stream still delivers.
    if (cancelled()) co_return;
    // Records the length of the final text, not the words themselves.
    hotkey_log(c(), fmt::format("final: len={} delete_last={} proc={}", unicode::count_scalars(final.text),
                                final.delete_last, p.process_name));
    std::optional<base::Result<injection::SegmentOutcome>> outcome;
    std::string job_failure;
    try {
      auto state = c().injection;
      auto job = [state, proc = p.process_name, text = final.text, del = final.delete_last] {
        return injection::inject_segment(*state, proc, text, del);
      };
      outcome = co_await c().runtime().spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
      job_failure = e.what();
    }
    // Three levels of result: no outcome means the job threw, an outcome without a value means the
    // injection reported an error, and otherwise `kind` tells typed text from the delete command.
    if (!outcome) {
      log::warn(target, "injection task failed: {}", job_failure);
      emit(DictationStateEvent::error("injection_failed", false));
    } else if (!*outcome) {
      hotkey_log(c(), fmt::format("inject FAILED: {:#}", outcome->error()));
      log::warn(target, "injection failed: {:#}", outcome->error());
      emit(DictationStateEvent::error("injection_failed", false));
    } else if ((*outcome)->kind == injection::SegmentOutcome::Kind::injected) {
      hotkey_log(c(), fmt::format("inject ok: method={}", (*outcome)->injector));
      emit(DictationStateEvent::injected());
    } else {
      emit(DictationStateEvent::command_done(std::string(delete_command_text)));
    }

    // Read after the injection, so a stop that arrived during it counts. A stopping session ends
    // here, with "idle" after 900 ms; a running one stays open for the next segment and returns to
    // "listening" after 700 ms.
    bool stopping = false;
    {
      auto guard = co_await c().session.mutex.lock();
      stopping = c().session.value && c().session.value->generation == p.generation &&
                 c().session.value->phase == SessionPhase::Stopping;
    }
    if (stopping) {
      co_await finish_session(p.controller, p.generation);
      schedule_idle_reset(p.controller, p.generation, idle_after_final);
    } else {
      resume_listening_later(p.controller, p.generation);
    }
  }
  Task<void> on(const stream::StreamEvent::Error& error) {
    emit(DictationStateEvent::error(unicode::to_lower(error.code), error.retryable));
    // A retryable error is only shown and the session goes on; any other ends it.
    if (!error.retryable) {
      co_await finish_session(p.controller, p.generation);
      schedule_idle_reset(p.controller, p.generation, idle_after_error);
    }
  }
  Task<void> on(const stream::StreamEvent::Closed&) {
    bool ours = false;
    {
      auto guard = co_await c().session.mutex.lock();
      ours = c().session.value && c().session.value->generation == p.generation;
    }
    // If a final text or an error has already finished the session, this is skipped. Otherwise the
    // 200 ms reset would cut short the 900 ms "injected" or 1800 ms error display.
    if (ours) {
      co_await finish_session(p.controller, p.generation);
      schedule_idle_reset(p.controller, p.generation, idle_after_close);
    }
  }
};

}  // namespace

Task<void> drive_session(DriverParams params) {
  Driver driver{params};
  // Each event is handled to the end before the next is received, so partials and finals are typed
  // in the order the stream sent them.
  while (auto event = co_await params.events.recv()) {
    bool closed = std::holds_alternative<stream::StreamEvent::Closed>(event->value);
    co_await std::visit([&](const auto& e) { return driver.on(e); }, event->value);
    if (closed) break;
  }
}

// ---- the controller as the hotkey rules see it ---------------------------------------------

hotkey::HotkeyMode DictationController::hotkey_mode() const {
  // A shared lock lets readers of the settings run side by side while a writer is kept out.
  std::shared_lock lock(settings.lock);
  return settings.value.mode;
}

// The `core::` prefix selects the free function; the bare name would find this member again.
// shared_from_this keeps the controller alive for the task and requires that a shared_ptr already
// owns it.
Task<void> DictationController::start_dictation() { return core::start_dictation(shared_from_this()); }
Task<void> DictationController::stop_dictation() { return core::stop_dictation(shared_from_this()); }
Task<void> DictationController::toggle_dictation() { return core::toggle_dictation(shared_from_this()); }
Task<void> DictationController::reset_to_idle() { return core::reset_to_idle(shared_from_this()); }

}  // namespace morvane::core
