#pragma once
// The dictation road: starting, stopping, finishing, resetting and pausing a dictation on the
// shared controller, the forwarder that passes capture frames to the gateway stream, the
// session driver that turns the stream's events into state events and typed text, and the
// delayed returns to "idle" and "listening". Every delayed task carries the generation of the
// start it belongs to and acts only while that generation is still current.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/pipeline.hpp"
#include "auth/sync.hpp"
#include "base/asio.hpp"
#include "base/channel.hpp"
#include "core/session.hpp"
#include "stream/stream.hpp"

namespace morvane::core {

class DictationController;
using ControllerRef = std::shared_ptr<DictationController>;

// "wss://<build-time host>/v1/stream"
extern const std::string_view builtin_gateway_url;
inline constexpr std::string_view gateway_url_variable = "MORVANE_GATEWAY_URL";

inline constexpr std::chrono::seconds transcription_timeout{15};
inline constexpr std::chrono::milliseconds idle_after_error{1800};
inline constexpr std::chrono::milliseconds idle_after_final{900};
inline constexpr std::chrono::milliseconds idle_after_close{200};
inline constexpr std::chrono::milliseconds listening_after_final{700};
using stream::max_keyterms;
inline constexpr std::size_t max_snippets = 500;

inline constexpr std::string_view pause_item_id = "toggle_pause";
inline constexpr std::string_view pause_text = "Pausa diktering";
inline constexpr std::string_view resume_text = "Återuppta diktering";
inline constexpr std::string_view delete_command_text = "stryk det";

// Starts a session, or does nothing (paused, or a session already in the slot). Refusals
// ("not_logged_in", "microphone_unavailable") become state events.
Task<void> start_dictation(ControllerRef c);
// Stops the microphone, asks for the commit and waits for the final text ("transcribing").
Task<void> stop_dictation(ControllerRef c);
Task<void> toggle_dictation(ControllerRef c);
// Removes generation `g`'s session from the slot and winds it down; emits nothing.
Task<void> finish_session(ControllerRef c, std::uint64_t g);
// Cancels whatever session is in the slot and shows "idle".
Task<void> reset_to_idle(ControllerRef c);
// Flips `paused` (pausing also resets) and relabels the tray entry.
Task<void> toggle_pause(ControllerRef c);
// Stops a running microphone preview; whether one ran.
bool end_mic_preview(DictationController& c);
Task<bool> is_session_running(ControllerRef c, std::uint64_t g);

// After `delay`, "idle" unless a newer dictation started or one is active.
void schedule_idle_reset(ControllerRef c, std::uint64_t g, std::chrono::milliseconds delay);
// After 700 ms, "listening" if generation `g` is still running.
void resume_listening_later(ControllerRef c, std::uint64_t g);

// Passes frames on as Audio and levels on as "listening" while a dictation is active; once the
// capture channel is drained and closed, sends the commit a stop asked for.
Task<void> forward_capture_audio(audio::CaptureReceiver capture, base::Sender<stream::StreamInput> input,
                                 ControllerRef c, std::shared_ptr<CommitHandoff> commit);

struct DriverParams {
  std::string process_name;
  ControllerRef controller;
  base::Receiver<stream::StreamEvent> events;
  std::uint64_t generation = 0;
  bool live_text = false;
  // Set by reset_to_idle: what the stream still delivers is neither typed nor shown.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};
Task<void> drive_session(DriverParams params);

Task<void> transcription_timeout_task(ControllerRef c, std::uint64_t g);

// The gateway endpoint, first that applies: the account's endpoint when not blank, the
// variable's value when set and not blank, the built-in one. The chosen text is used unchanged.
std::string choose_gateway_url(std::string_view profile_endpoint, const std::optional<std::string>& variable,
                               std::string_view builtin);

// The key terms and snippets a start sends come from the sync caches (auth/sync.hpp), read
// without waiting for the network.
using auth::Snippet;
using auth::WordlistEntry;

// The first 50 terms by weight, heaviest first; equal weights keep their stored order.
std::vector<std::string> select_keyterms(std::vector<WordlistEntry> entries);
// The first 500 snippets with a trigger that is not blank, as trigger -> expansion (a later
// duplicate trigger wins).
std::map<std::string, std::string> select_snippets(const std::vector<Snippet>& snippets);

}  // namespace morvane::core
