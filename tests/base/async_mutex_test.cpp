#include "base/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace morvane::base {
namespace {

// Runs ready handlers until nothing is left to do right now.
void settle(asio::io_context& io) {
  while (io.poll() > 0) {
  }
  io.restart();
}

// Coroutines take what they use as parameters: a lambda's captures would die with the lambda.
struct Shared {
  AsyncMutex& m;
  std::atomic<int>& holders;
  std::atomic<int>& overlaps;
  std::atomic<int>& acquired;
  std::atomic<int>& done;
  std::promise<void>& all_done;
  int tasks;
  int rounds;
};

Task<void> contend(Shared s) {
  for (int i = 0; i < s.rounds; ++i) {
    auto guard = co_await s.m.lock();
    if (s.holders.fetch_add(1) != 0) s.overlaps.fetch_add(1);
    // Suspend while holding it, so that others really queue up behind.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    s.holders.fetch_sub(1);
    s.acquired.fetch_add(1);
  }
  if (s.done.fetch_add(1) + 1 == s.tasks) s.all_done.set_value();
}

Task<void> take_in_turn(AsyncMutex& m, std::vector<int>& order, int id) {
  auto g = co_await m.lock();
  order.push_back(id);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Task<void> wait_for_lock(AsyncMutex& m, std::string& result) {
  try {
    auto g = co_await m.lock();
    result = "acquired";
  } catch (const boost::system::system_error& e) {
    result = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
}

TEST(AsyncMutex, ContendedFromManyTasksOnManyThreads) {
  Runtime rt(4, 1);
  AsyncMutex m;
  constexpr int tasks = 32;
  constexpr int rounds = 40;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquired{0};
  std::atomic<int> done{0};
  std::promise<void> all_done;

  Shared shared{m, holders, overlaps, acquired, done, all_done, tasks, rounds};
  for (int t = 0; t < tasks; ++t) rt.spawn(contend(shared));
  // A guard against a hang only; no timing is measured.
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(acquired.load(), tasks * rounds);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndNotOvertaken) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());

  for (int id = 1; id <= 3; ++id) {
    asio::co_spawn(io, take_in_turn(m, order, id), asio::detached);
    settle(io);  // each one is queued before the next arrives
  }
  EXPECT_TRUE(order.empty());

  first->unlock();
  EXPECT_FALSE(first->owns_lock());
  // Handed to waiter 1 already: a newcomer cannot slip in between.
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock());
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());  // a temporary guard: locked and released again
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndNeverHoldsIt) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);

  asio::cancellation_signal cancel;
  std::string first_result;
  std::string second_result;
  asio::co_spawn(io, wait_for_lock(m, first_result), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, wait_for_lock(m, second_result), asio::detached);
  settle(io);

  cancel.emit(asio::cancellation_type::all);
  settle(io);
  EXPECT_EQ(first_result, "aborted");
  EXPECT_EQ(second_result, "");

  held.reset();  // the guard's destructor releases
  settle(io);
  EXPECT_EQ(second_result, "acquired");
  EXPECT_FALSE(m.is_locked());

  cancel.emit(asio::cancellation_type::all);  // a stale cancellation does nothing
  settle(io);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardMovesOwnership) {
  AsyncMutex a, b;
  auto ga = a.try_lock();
  auto gb = b.try_lock();
  ASSERT_TRUE(ga && gb);
  AsyncMutex::Guard moved = std::move(*ga);
  EXPECT_FALSE(ga->owns_lock());
  EXPECT_TRUE(a.is_locked());
  moved = std::move(*gb);  // releases `a`, now owns `b`
  EXPECT_FALSE(a.is_locked());
  EXPECT_TRUE(b.is_locked());
  moved.unlock();
  moved.unlock();  // harmless twice
  EXPECT_FALSE(b.is_locked());
}

}  // namespace
}  // namespace morvane::base
