#pragma once
// A manual clock on which a blocking wait (the paste injectors' fixed waits) moves time on at
// once, as the wait would have.

#include <atomic>
#include <chrono>

#include "base/clock.hpp"

namespace morvane::core::testing {

class SkippingClock : public base::ManualClock {
 public:
  void sleep_blocking(base::Duration d) override { advance(d); }
};

// The synthetic-input guard is process-wide and keeps the end of the last typing in its own
// time line; every manual clock starts at the same instant. A test whose hotkey must not be
// taken for our own typing moves its clock past everything earlier tests can have typed.
inline void move_past_earlier_typing(base::ManualClock& clock) {
  static std::atomic<int> tests{0};
  clock.advance(std::chrono::hours(24) * (++tests));
}

}  // namespace morvane::core::testing
