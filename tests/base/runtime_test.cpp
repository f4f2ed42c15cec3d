// Tasks on the runtime: aborting one from another thread while it runs and while it waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/runtime.hpp"

namespace morvane::base {
namespace {

using namespace std::chrono_literals;

Task<void> drain(Receiver<int> rx, std::shared_ptr<std::atomic<int>> received) {
  while (auto v = co_await rx.recv()) received->fetch_add(1);
}

bool wait_finished(const std::vector<TaskHandle>& tasks) {
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (const auto& t : tasks) all = all && t.is_finished();
    if (all) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Many tasks, each between receives on a channel that another thread keeps filling, aborted at
// any moment: every one ends, and (under ThreadSanitizer) the abort races nothing in the task.
void abort_while_running_and_waiting() {
  Runtime rt(4, 1);
  constexpr int tasks_n = 64;
  std::vector<TaskHandle> tasks;
  std::vector<Sender<int>> senders;
  auto received = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < tasks_n; ++i) {
    auto [tx, rx] = make_channel<int>();
    senders.push_back(std::move(tx));
    tasks.push_back(rt.spawn(drain(std::move(rx), received), "drain"));
  }
  std::thread feeder([&] {
    for (int round = 0; round < 50; ++round) {
      for (auto& s : senders) s.send(round);
    }
  });
  for (int i = 0; i < tasks_n; ++i) {
    tasks[i].abort();
    if (i % 8 == 0) std::this_thread::yield();
  }
  feeder.join();
  ASSERT_TRUE(wait_finished(tasks));
  // An abort after the end is harmless.
  for (const auto& t : tasks) t.abort();
  EXPECT_LE(received->load(), tasks_n * 50);
  // The runtime is still whole: a new task runs to its end.
  auto [tx, rx] = make_channel<int>();
  auto last = rt.spawn(drain(std::move(rx), received), "last");
  const int before = received->load();
  tx.send(1);
  tx = Sender<int>();
  ASSERT_TRUE(wait_finished({last}));
  EXPECT_EQ(received->load(), before + 1);
}

TEST(Runtime, AbortEndsATaskWithoutRacingIt) {
  for (int repeat = 0; repeat < 5 && !HasFatalFailure(); ++repeat) abort_while_running_and_waiting();
}

}  // namespace
}  // namespace morvane::base
