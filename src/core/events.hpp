#pragma once
// The dictation's visible state as events for every web view ("dictation://state",
// "dictation://transcript"), and the overlay window's visibility, decided after each state
// event and changed without taking the keyboard focus from the application being dictated into.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "framework/app.hpp"

namespace morvane::core {

class DictationController;

inline constexpr std::string_view dictation_state_event = "dictation://state";
inline constexpr std::string_view dictation_transcript_event = "dictation://transcript";
inline constexpr std::string_view overlay_label = "overlay";

// The payload of "dictation://state". Absent fields are left out; "level" (only with
// "listening") is written as null when it is not finite.
struct DictationStateEvent {
  std::string state;
  std::optional<float> level;
  std::optional<std::string> command;
  std::optional<std::string> message;
  std::optional<bool> retryable;

  static DictationStateEvent of(std::string state) {
    DictationStateEvent e;
    e.state = std::move(state);
    return e;
  }
  static DictationStateEvent idle() { return of("idle"); }
  static DictationStateEvent listening(float level) {
    auto e = of("listening");
    e.level = level;
    return e;
  }
  static DictationStateEvent transcribing() { return of("transcribing"); }
  static DictationStateEvent injected() { return of("injected"); }
  static DictationStateEvent command_done(std::string command) {
    auto e = of("command");
    e.command = std::move(command);
    return e;
  }
  static DictationStateEvent error(std::string message, bool retryable) {
    auto e = of("error");
    e.message = std::move(message);
    e.retryable = retryable;
    return e;
  }

  // Members in the order state, level, command, message, retryable.
  json::Value to_json() const;
  // The compact text of to_json().
  std::string to_compact() const;
};

// The payload of "dictation://transcript": the whole current partial transcript.
struct TranscriptEvent {
  std::string partial;
  json::Value to_json() const;
};

// The shortest decimal text that reads back as the same 32-bit float, always with a fraction
// or an exponent ("0.0", "0.1", "1e-05"); "null" when not finite.
std::string format_level(float level);

// Sends the state to every web view, then shows or hides the overlay: "listening" shows it
// only while a dictation is active, "idle" only while the field-learning prompt wants it up,
// every other state shows it. Failures are dropped.
void emit_dictation_state(DictationController& controller, const DictationStateEvent& event);
// The same, only when `still_wanted` holds at the moment of sending: the check and the send are
// one step against every other state emit, so a state decided on stale facts (a level of a
// dictation that just went idle, an event of a cancelled session) never lands after the newer one.
void emit_dictation_state_if(DictationController& controller, const DictationStateEvent& event,
                             const std::function<bool()>& still_wanted);
void emit_transcript(DictationController& controller, const TranscriptEvent& event);

// Shows (without activating) or hides the overlay when `visible` differs from what was last
// applied. Safe from any thread: concurrent callers act at most once per change.
void set_overlay_visible(DictationController& controller, bool visible);

std::optional<framework::Window> overlay_window(const framework::AppHandle& app);

}  // namespace morvane::core
