#pragma once
// The synthetic-input guard. Every stretch of input that this program synthesises (typing,
// Backspace, Ctrl+V, Tab, a paste) is bracketed by begin/end; the raw hotkey listener and the
// hotkey capture ask synthetic_input_active() before they act on a key, so our own typing never
// works the hotkey. The guard stays active while any stretch runs and for 150 ms after the last
// one ended, because the target may still be handling the keys.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.hpp"

namespace morvane::injection {

inline constexpr std::chrono::milliseconds synthetic_input_quiet_time{150};

// One guard's state: the reference instant (set once, at first use), the deadline in whole
// milliseconds since it, and the number of stretches running. Lock-free for readers and writers.
class SyntheticInputGuard {
 public:
  void begin();
  void end(base::SteadyTime now);
  bool active(base::SteadyTime now);

  // Whole milliseconds since the reference instant (0 before it); fixes the instant on first use.
  std::uint64_t millis(base::SteadyTime now);
  std::uint64_t deadline() const { return deadline_.load(); }
  std::int64_t in_flight() const { return in_flight_.load(); }

 private:
  std::once_flag reference_once_;
  base::SteadyTime reference_{};
  std::atomic<std::uint64_t> deadline_{0};
  std::atomic<std::int64_t> in_flight_{0};
};

// The process-wide guard.
SyntheticInputGuard& synthetic_input_guard();

// A raised guard; its end runs exactly once, when the scope is left by any way.
class SyntheticInputScope {
 public:
  SyntheticInputScope(SyntheticInputGuard& guard, const base::Clock& clock);
  ~SyntheticInputScope();
  SyntheticInputScope(SyntheticInputScope&& other) noexcept;
  SyntheticInputScope(const SyntheticInputScope&) = delete;
  SyntheticInputScope& operator=(const SyntheticInputScope&) = delete;
  SyntheticInputScope& operator=(SyntheticInputScope&&) = delete;

 private:
  SyntheticInputGuard* guard_;
  const base::Clock* clock_;
};

// Raises the process-wide guard (the clock's now() marks the end of the stretch).
[[nodiscard]] SyntheticInputScope begin_synthetic_input(const base::Clock& clock);
// Ends one stretch of the process-wide guard at `now`. Paired with a bare begin; scopes call it.
void end_synthetic_input(base::SteadyTime now);
// The readers' test on the process-wide guard.
bool synthetic_input_active(base::SteadyTime now);

}  // namespace morvane::injection
