/*
 * Keeps a count of running stretches and one shared deadline, so stretches that overlap, even on
 * different threads, hold up a single guard. A stretch raises the count at its start; its end
 * extends the deadline and then lowers the count, while active reads them in the opposite order.
 */
#include "injection/guard.hpp"

#include <utility>

namespace morvane::injection {

std::uint64_t SyntheticInputGuard::millis(base::SteadyTime now) {
  std::call_once(reference_once_, [&] { reference_ = now; });
  // An earlier time would give a negative difference, which wraps to a huge unsigned number, so it
  // counts as 0.
  if (now < reference_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - reference_).count());
}

void SyntheticInputGuard::begin() { in_flight_.fetch_add(1); }

void SyntheticInputGuard::end(base::SteadyTime now) {
  const std::uint64_t until = millis(now) + static_cast<std::uint64_t>(synthetic_input_quiet_time.count());
  // The deadline is pushed before the count drops, so a reader that sees no stretch running
  // also sees the quiet time that follows it.
  std::uint64_t current = deadline_.load();
  // A failed exchange reloads current, and the loop stops once the stored deadline is no earlier:
  // ending at 1000 ms stores 1150, but leaves 1200 alone.
  while (current < until && !deadline_.compare_exchange_weak(current, until)) {
  }
  in_flight_.fetch_sub(1);
}

bool SyntheticInputGuard::active(base::SteadyTime now) {
  if (in_flight_.load() != 0) return true;
  return millis(now) < deadline_.load();
}

SyntheticInputGuard& synthetic_input_guard() {
  static SyntheticInputGuard guard;
  return guard;
}

SyntheticInputScope::SyntheticInputScope(SyntheticInputGuard& guard, const base::Clock& clock)
    : guard_(&guard), clock_(&clock) {
  guard_->begin();
}

SyntheticInputScope::~SyntheticInputScope() {
  if (guard_) guard_->end(clock_->now());
}

// The emptied source skips end in its destructor, so the count drops once.
SyntheticInputScope::SyntheticInputScope(SyntheticInputScope&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)), clock_(other.clock_) {}

SyntheticInputScope begin_synthetic_input(const base::Clock& clock) {
  return SyntheticInputScope(synthetic_input_guard(), clock);
}

void end_synthetic_input(base::SteadyTime now) { synthetic_input_guard().end(now); }

bool synthetic_input_active(base::SteadyTime now) { return synthetic_input_guard().active(now); }

}  // namespace morvane::injection
