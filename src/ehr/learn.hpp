#pragma once
// Guided field learning: for one record system on this computer, the clinician clicks into the
// field of each heading in turn; the field that takes the focus is remembered under the heading.
// One session at a time, on a thread of its own, published as "ehr://learn" at every step.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/platform.hpp"

namespace morvane::ehr {

inline constexpr std::string_view learn_event = "ehr://learn";
inline constexpr std::string_view learn_running_text = "Lär in fält pågår redan.";
inline constexpr std::string_view learn_thread_failed_text = "Lär in fält kunde inte starta.";
// The answer of a session whose record window stopped answering UI Automation.
inline constexpr std::string_view learn_timed_out_format = "{} svarade inte – inlärningen avbröts.";
inline constexpr std::chrono::seconds learn_session_limit{300};
inline constexpr std::chrono::milliseconds learn_poll{150};
inline constexpr std::chrono::milliseconds learn_after_foreground{200};

struct LearnSession {
  std::atomic<bool> stop{false};
  std::atomic<bool> skip{false};
};

struct LearnStatus {
  bool active = false;
  std::string ehr{};
  std::string display_name{};
  std::vector<std::string> headings{};
  std::uint64_t index = 0;
  std::uint64_t learned = 0;
  std::optional<std::string> error{};
  friend bool operator==(const LearnStatus&, const LearnStatus&) = default;
};

// {"active","ehr","displayName","headings","index","learned","error" only when there is one}.
json::Value write_learn_status(const LearnStatus& status);

// What a session works through. `published` runs after every publication (the event and the
// overlay); `slot_emptied` when the session ends without publishing (an id without profile).
// `start_thread` runs the session's body on a new thread, false when none could be started.
struct LearnEnv {
  platform::Platform platform;
  std::shared_ptr<base::Clock> clock;
  std::function<void(const LearnStatus&)> published;
  std::function<void()> slot_emptied;
  std::function<bool(std::function<void()>)> start_thread;
};

// Starts a session for `ehr` asking for `headings`; the errors "Lär in fält pågår redan." and
// "Lär in fält kunde inte starta." (the slot is empty again then).
base::Status ehr_learn_start(LearnEnv env, std::string ehr, std::vector<std::string> headings);
void ehr_learn_skip();
void ehr_learn_stop();

// The last status published since the program started.
std::optional<LearnStatus> last_learn_status();
// Whether a session holds the slot.
bool learn_session_running();

// The session's body (the learning thread).
void learn_ehr_fields(const LearnEnv& env, const std::string& system, const std::vector<std::string>& headings,
                      const std::shared_ptr<LearnSession>& session);

}  // namespace morvane::ehr
