#pragma once
// A stand-in for the dictation controller behind the hotkey rules: it keeps the active and
// paused flags the way the controller does (a start sets active, only a finished or reset
// session clears it; a stop leaves the session transcribing) and records which operations ran.
// One runtime worker keeps the rules' detached tasks in order, so drain() can tell when every
// task spawned so far has run.
//
// The runtime and the clock live in a Harness that outlives every controller: the detached
// tasks hold controller references, so a controller that owned its runtime could be destroyed
// on one of that runtime's own workers.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "hotkey/press.hpp"

namespace morvane::hotkey::testing {

struct Harness {
  base::Runtime runtime{1, 1};
  base::ManualClock clock;
  // Workers stop first, so no task starts a sleep on a clock that is going; then the clock's
  // sleeping tasks go while their io_context still exists.
  ~Harness() { runtime.shutdown(); }
};

class FakeController : public HotkeyController {
 public:
  explicit FakeController(Harness& h) : clock_(h.clock), runtime_(h.runtime) {}

  PressStateCell& press_state() override { return cell_; }
  base::Clock& clock() override { return clock_; }
  base::Runtime& runtime() override { return runtime_; }
  bool is_active() const override { return active_.load(); }
  bool is_paused() const override { return paused_.load(); }
  HotkeyMode hotkey_mode() const override { return mode_.load(); }

  Task<void> start_dictation() override {
    // A start while a session exists does nothing, as in the controller.
    if (!active_.exchange(true)) record("start");
    co_return;
  }
  Task<void> stop_dictation() override {
    record("stop");
    co_return;
  }
  Task<void> toggle_dictation() override {
    if (active_.load()) {
      record("stop");
    } else {
      active_.store(true);
      record("start");
    }
    co_return;
  }
  Task<void> reset_to_idle() override {
    active_.store(false);
    clear_hands_free(cell_);
    record("reset");
    co_return;
  }

  // The session ended by itself (final text injected, time-out, gateway close).
  void finish() {
    active_.store(false);
    clear_hands_free(cell_);
  }
  void set_active(bool a) { active_.store(a); }
  void set_paused(bool p) { paused_.store(p); }
  void set_mode(HotkeyMode m) { mode_.store(m); }

  // Waits until every task spawned before this call has run as far as it can.
  void drain() {
    std::promise<void> done;
    auto f = done.get_future();
    runtime_.spawn([](std::promise<void>* p) -> Task<void> {
      p->set_value();
      co_return;
    }(&done));
    f.wait_for(std::chrono::seconds(5));
  }
  // Moves the clock on and lets every timer that came due run.
  void advance(std::chrono::milliseconds d) {
    drain();
    clock_.advance(d);
    drain();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string joined_calls() const {
    std::string out;
    for (const auto& c : calls()) out += (out.empty() ? "" : ",") + c;
    return out;
  }
  HotkeyPressState state() {
    std::lock_guard lock(cell_.mutex);
    return cell_.state;
  }
  base::ManualClock& manual_clock() { return clock_; }

 private:
  void record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }

  base::ManualClock& clock_;
  base::Runtime& runtime_;
  PressStateCell cell_;
  std::atomic<bool> active_{false};
  std::atomic<bool> paused_{false};
  std::atomic<HotkeyMode> mode_{HotkeyMode::push};
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace morvane::hotkey::testing
