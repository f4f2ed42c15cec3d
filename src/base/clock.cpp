/*
 * Implements two clocks behind one interface: one reads the system's time and waits on Asio
 * timers, the other moves when advance() or set_wall() is called. A manual wait is parked in the
 * clock's shared state under its mutex. advance(), a cancellation or the end of the execution
 * context takes it out again; whichever comes first owns the handler, so it runs at most once.
 * Handlers are posted to the waiter's executor after the mutex is released, so a resumed task can
 * use the clock at once.
 */
#include "base/clock.hpp"

#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>

namespace morvane::base {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_blocking(Duration d) override { std::this_thread::sleep_for(d); }

 protected:
  void start_wait(SteadyTime deadline, asio::any_io_executor ex,
                  asio::any_completion_handler<void(boost::system::error_code)> handler) override {
    // The completion handler shares ownership of the timer, because destroying a steady_timer
    // cancels its wait and this function returns before the deadline.
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    // Read before the handler is moved away. The wrapping lambda doesn't expose the handler's
    // slot, so without binding it again a cancelled task would sleep on to its deadline.
    auto slot = asio::get_associated_cancellation_slot(handler);
    timer->async_wait(asio::bind_cancellation_slot(
        slot, [timer, h = std::move(handler)](boost::system::error_code ec) mutable { std::move(h)(ec); }));
  }
};

}  // namespace

// The manual clocks' timers of one execution context, ended with it. A waiting task holds its
// executor (a strand of the context): destroyed after the context, it would reach freed memory.
// Services are shut down while their context is still whole, before it is freed.
class ManualClockWaiters final : public asio::execution_context::service {
 public:
  using key_type = ManualClockWaiters;
  static inline asio::execution_context::id id;
  explicit ManualClockWaiters(asio::execution_context& context) : service(context) {}

  // Registers a clock once per context, however many waits it starts there. The references are
  // weak, so a context doesn't prolong a clock's life.
  void watch(const std::shared_ptr<ManualClock::State>& clock) {
    std::lock_guard lock(mu_);
    std::erase_if(clocks_, [](const auto& c) { return c.expired(); });
    for (const auto& c : clocks_)
      if (c.lock() == clock) return;
    clocks_.push_back(clock);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ManualClock::State>> clocks;
    {
      std::lock_guard lock(mu_);
      clocks.swap(clocks_);
    }
    std::vector<ManualClock::Waiter> ended;
    for (const auto& weak : clocks) {
      auto clock = weak.lock();
      if (!clock) continue;
      {
        std::lock_guard lock(clock->mu);
        for (auto it = clock->waiters.begin(); it != clock->waiters.end();) {
          // One clock can serve several contexts: with waiters on A and B, shutting down A takes
          // A's and leaves B's waiting.
          if (&asio::query(it->second.ex, asio::execution::context) == &context()) {
            ended.push_back(std::move(it->second));
            it = clock->waiters.erase(it);
          } else {
            ++it;
          }
        }
      }
      clock->cv.notify_all();
    }
    // The waiting tasks' frames go here, outside the clocks' locks, while the context still stands.
    ended.clear();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<ManualClock::State>> clocks_;
};

std::int64_t Clock::unix_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
}

Task<void> Clock::sleep_until(SteadyTime deadline) { co_await async_wait_until(deadline, asio::use_awaitable); }

// The deadline is fixed when the task first runs, not when sleep_for() is called.
Task<void> Clock::sleep_for(Duration d) { co_await async_wait_until(now() + d, asio::use_awaitable); }

std::shared_ptr<Clock> system_clock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

ManualClock::ManualClock() : state_(std::make_shared<State>()) {
  state_->now = SteadyTime{} + std::chrono::hours(1);
  state_->wall = WallTime{} + std::chrono::seconds(1'700'000'000);
}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

// Steady time stays put, so this wakes no waiter.
void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(state_->mu);
  state_->wall = t;
}

// Blocks the calling thread until another thread advances the clock far enough; a zero or negative
// duration returns at once.
void ManualClock::sleep_blocking(Duration d) {
  std::unique_lock lock(state_->mu);
  auto until = state_->now + d;
  state_->cv.wait(lock, [&] { return state_->now >= until; });
}

// With waiters 5 s and 10 s ahead, advance(7 s) completes the first and leaves the second 3 s to
// go.
void ManualClock::advance(Duration d) {
  std::vector<Waiter> due;
  {
    std::lock_guard lock(state_->mu);
    state_->now += d;
    state_->wall += std::chrono::duration_cast<WallTime::duration>(d);
    for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
      if (it->second.deadline <= state_->now) {
        due.push_back(std::move(it->second));
        it = state_->waiters.erase(it);
      } else {
        ++it;
      }
    }
  }
  state_->cv.notify_all();
  // A cancellation slot is not thread-safe: it is cleared in the waiter's own executor, where a
  // cancellation would be emitted too, never here on the thread that moves the clock.
  for (auto& w : due) {
    asio::post(w.ex, [h = std::move(w.handler), slot = w.slot]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(boost::system::error_code{});
    });
  }
}

// Counts parked asynchronous waits; threads inside sleep_blocking() are not included.
std::size_t ManualClock::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

// The timeout runs in real time and gives false when it expires. Waiting here before advance()
// matters: a sleep_for(5 s) that first runs after advance(5 s) counts from the new time and stays
// parked.
bool ManualClock::wait_for_pending(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, real_timeout, [&] { return state_->waiters.size() >= n; });
}

void ManualClock::start_wait(SteadyTime deadline, asio::any_io_executor ex,
                             asio::any_completion_handler<void(boost::system::error_code)> handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Done before the clock's mutex is taken, so the service's mutex and the clock's are never held
  // together.
  asio::use_service<ManualClockWaiters>(asio::query(ex, asio::execution::context)).watch(state_);
  std::unique_lock lock(state_->mu);
  // A deadline already reached is posted rather than run inline, and never shows up in pending().
  if (deadline <= state_->now) {
    lock.unlock();
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
    return;
  }
  std::uint64_t id = state_->next_id++;
  state_->waiters.emplace(id, Waiter{deadline, ex, std::move(handler), slot});
  // Armed before the lock goes, so that advance() on another thread never sees a half-armed waiter.
  if (slot.is_connected()) {
    std::weak_ptr<State> weak = state_;
    slot.assign([weak, id](asio::cancellation_type) {
      auto s = weak.lock();
      if (!s) return;
      std::unique_lock l(s->mu);
      auto it = s->waiters.find(id);
      // Not found means the wait has already been taken, so a late cancellation does nothing.
      if (it == s->waiters.end()) return;
      Waiter w = std::move(it->second);
      s->waiters.erase(it);
      l.unlock();
      s->cv.notify_all();
      asio::post(w.ex, [h = std::move(w.handler), slot = w.slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(asio::error::operation_aborted);
      });
    });
  }
  lock.unlock();
  // Wakes wait_for_pending() to count again.
  state_->cv.notify_all();
}

}  // namespace morvane::base
