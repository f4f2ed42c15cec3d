// What one key event costs on its way through the simulated low-level hook: offered by one
// thread, classified by a hook procedure on another thread that runs a loop shaped like the raw
// listener's (pump, poll, wait for input), and answered. Windows hands each event to a low-level
// hook the same way, in tens of microseconds; typed text pays this once per key event.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/sim/hooks.hpp"

namespace {

using namespace morvane;

void BM_HookedKeyEvent(benchmark::State& state) {
  platform::sim::SimInputHooks hooks;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> seen{0};
  std::thread hook_thread([&] {
    hooks.install_keyboard_hook([&](const platform::LowLevelKeyEvent&) {
      seen.fetch_add(1, std::memory_order_relaxed);
      return platform::HookVerdict::pass_on;
    });
    while (!stop.load()) {
      hooks.pump_messages();
      hooks.wait_for_input(std::chrono::milliseconds(10));
    }
    hooks.remove_hooks();
  });
  while (!hooks.keyboard_hook_installed()) std::this_thread::yield();
  for (auto _ : state) {
    hooks.press_key(0x41, 0, 0);
    hooks.release_key(0x41, 0, 0);
  }
  stop.store(true);
  hooks.wake();
  hook_thread.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(2 * state.iterations()));
  state.counters["us_per_event"] = benchmark::Counter(
      static_cast<double>(2 * state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (seen.load() != static_cast<std::uint64_t>(2 * state.iterations())) state.SkipWithError("the hook missed events");
}

BENCHMARK(BM_HookedKeyEvent)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
