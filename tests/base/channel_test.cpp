#include <gtest/gtest.h>

#include <thread>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"

#include <boost/asio/strand.hpp>

using namespace morvane;
using namespace std::chrono_literals;

namespace {

template <class T>
T run_task(asio::io_context& io, Task<T> t) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  io.restart();
  return *out;
}

}  // namespace

TEST(Channel, DeliversQueuedValuesThenClosesWhenLastSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = base::make_channel<int>();
  auto tx2 = tx;
  std::thread producer([t = std::move(tx2)] {
    for (int i = 0; i < 100; ++i) t.send(i);
  });
  producer.join();
  tx.send(100);
  tx.reset();
  auto sum = run_task<int>(io, [](base::Receiver<int>& r) -> Task<int> {
    int s = 0, n = 0;
    while (auto v = co_await r.recv()) {
      s += *v;
      ++n;
    }
    co_return n == 101 ? s : -1;
  }(rx));
  EXPECT_EQ(sum, 5050);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = base::make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(tx.is_open());
}

TEST(ManualClock, SleepCompletesOnlyWhenAdvancedAndIsCancellable) {
  using namespace asio::experimental::awaitable_operators;
  base::Runtime rt(1, 1);
  auto clock = std::make_shared<base::ManualClock>();
  auto [tx, rx] = base::make_channel<int>();
  std::atomic<int> result{0};
  auto h = rt.spawn([](std::shared_ptr<base::ManualClock> c, base::Receiver<int> r, std::atomic<int>& out) -> Task<void> {
    co_await c->sleep_for(10s);
    out = 1;
    // A receive that wins against a long sleep cancels the sleep.
    auto v = co_await (r.recv() || c->sleep_for(1h));
    out = v.index() == 0 ? 2 : 3;
  }(clock, std::move(rx), result));
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result.load(), 0);
  clock->advance(1s);
  ASSERT_TRUE(clock->wait_for_pending(1));
  EXPECT_EQ(result.load(), 1);
  tx.send(7);
  for (int i = 0; i < 200 && !h.is_finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result.load(), 2);
  EXPECT_EQ(clock->pending(), 0u);
}

// A runtime shut down while its tasks still wait on a clock that outlives it (an abort that had no
// time to run, or none at all): the waits go with the runtime, not later with the clock.
TEST(ManualClock, AWaitEndsWithTheRuntimeItWouldResumeOn) {
  auto clock = std::make_shared<base::ManualClock>();
  auto other = std::make_unique<base::Runtime>(1, 1);
  {
    auto rt = std::make_unique<base::Runtime>(1, 1);
    for (int i = 0; i < 2; ++i)
      rt->spawn([](std::shared_ptr<base::ManualClock> c) -> Task<void> { co_await c->sleep_for(1h); }(clock));
    other->spawn([](std::shared_ptr<base::ManualClock> c) -> Task<void> { co_await c->sleep_for(1h); }(clock));
    ASSERT_TRUE(clock->wait_for_pending(3));
    rt.reset();
  }
  EXPECT_EQ(clock->pending(), 1u) << "the other runtime's wait stays";
  other.reset();
  EXPECT_EQ(clock->pending(), 0u);
  clock.reset();  // under ASan: nothing of the ended runtime is reached
}

// A waiter completed from another thread (advance(), send()) while its own executor cancels it
// must not touch the cancellation slot from the completing thread. Many short races, under ASan.
TEST(ManualClock, CompletionsFromOtherThreadsRaceCancellationsSafely) {
  using namespace asio::experimental::awaitable_operators;
  base::Runtime rt(4, 1);
  auto clock = std::make_shared<base::ManualClock>();
  constexpr int rounds = 300;
  std::atomic<int> done{0};
  for (int i = 0; i < rounds; ++i) {
    auto [tx, rx] = base::make_channel<int>();
    auto strand = asio::make_strand(rt.io());
    asio::co_spawn(strand,
                   [](std::shared_ptr<base::ManualClock> c, base::Receiver<int> r) -> Task<void> {
                     (void)co_await (c->sleep_for(1ms) || r.recv());
                   }(clock, std::move(rx)),
                   [&done](std::exception_ptr) { done.fetch_add(1); });
    // Both sides complete at once from this thread; the strand cancels the loser.
    clock->advance(1ms);
    tx.send(i);
  }
  for (int i = 0; i < 500 && done.load() < rounds; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), rounds);
}
