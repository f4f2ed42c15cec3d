#include <gtest/gtest.h>

#include "injection/guard.hpp"

namespace morvane::injection {
namespace {

using std::chrono::milliseconds;

TEST(SyntheticInputGuardTest, ActiveDuringAStretchAndFor150MsAfter) {
  base::ManualClock clock;
  SyntheticInputGuard guard;
  EXPECT_FALSE(guard.active(clock.now()));  // count 0, deadline 0
  EXPECT_EQ(guard.deadline(), 0u);
  {
    SyntheticInputScope scope(guard, clock);
    clock.advance(std::chrono::seconds(30));
    EXPECT_TRUE(guard.active(clock.now()));
    clock.advance(std::chrono::microseconds(400));  // the end falls within a millisecond
  }
  EXPECT_EQ(guard.in_flight(), 0);
  clock.advance(milliseconds(149));
  EXPECT_TRUE(guard.active(clock.now()));
  clock.advance(std::chrono::microseconds(600));  // now whole ms = end ms + 150
  EXPECT_FALSE(guard.active(clock.now()));
}

TEST(SyntheticInputGuardTest, OverlappingStretchesLastUntil150MsAfterTheLaterEnd) {
  base::ManualClock clock;
  SyntheticInputGuard guard;
  auto first = std::make_unique<SyntheticInputScope>(guard, clock);
  clock.advance(milliseconds(10));
  auto second = std::make_unique<SyntheticInputScope>(guard, clock);
  clock.advance(milliseconds(10));
  second.reset();  // ends at 20
  clock.advance(milliseconds(200));
  EXPECT_TRUE(guard.active(clock.now()));  // the first still runs
  first.reset();   // ends at 220
  clock.advance(milliseconds(149));
  EXPECT_TRUE(guard.active(clock.now()));
  clock.advance(milliseconds(1));
  EXPECT_FALSE(guard.active(clock.now()));
}

TEST(SyntheticInputGuardTest, AStretchLeftByAFailureEndsAllTheSame) {
  base::ManualClock clock;
  SyntheticInputGuard guard;
  guard.millis(clock.now());  // the reference instant
  clock.advance(milliseconds(5));
  try {
    SyntheticInputScope scope(guard, clock);
    throw std::runtime_error("typing failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(guard.in_flight(), 0);
  EXPECT_EQ(guard.deadline(), 155u);
  // The deadline never goes down, even for an end stamped earlier.
  guard.begin();
  guard.end(clock.now() - milliseconds(5));
  EXPECT_EQ(guard.deadline(), 155u);
}

}  // namespace
}  // namespace morvane::injection
