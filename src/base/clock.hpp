#pragma once
// Time, injected wherever it matters. Production code uses system_clock(); tests use a
// ManualClock and move time forward by hand, so a 15 s time-out is tested without waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/system/error_code.hpp>

#include "base/asio.hpp"

namespace morvane::base {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Milliseconds since the Unix epoch, from wall_now().
  std::int64_t unix_millis() const;

  // Completes once the clock has reached `deadline`. Cancellable through the awaiting
  // coroutine's cancellation slot (it then throws boost::system::system_error with
  // operation_aborted), so it composes with `||` from awaitable_operators.
  Task<void> sleep_until(SteadyTime deadline);
  Task<void> sleep_for(Duration d);

  template <class Token>
  auto async_wait_until(SteadyTime deadline, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, deadline](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          start_wait(deadline, ex, asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)));
        },
        token);
  }

  // Blocks the calling (plain) thread for `d` of this clock's time.
  virtual void sleep_blocking(Duration d) = 0;

 protected:
  virtual void start_wait(SteadyTime deadline, asio::any_io_executor ex,
                          asio::any_completion_handler<void(boost::system::error_code)> handler) = 0;
};

// The real clocks (steady for deadlines, system for wall time).
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Timers whose deadline is reached by advance() complete
// (on their own executors) before advance() returns control of them to the caller. A timer whose
// executor's context ends first (a runtime shut down while a task still waits) goes with that
// context: its waiting task must not outlive the executor it would resume on.
class ManualClock : public Clock {
 public:
  ManualClock();
  SteadyTime now() const override;
  WallTime wall_now() const override;
  void sleep_blocking(Duration d) override;

  // Moves time forward and fires every timer that is now due.
  void advance(Duration d);
  void set_wall(WallTime t);
  // Number of timers waiting (for tests that wait until a task has armed its timer).
  std::size_t pending() const;
  // Blocks until at least `n` timers are pending, or `real_timeout` of real time passed.
  bool wait_for_pending(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(5)) const;

 protected:
  void start_wait(SteadyTime deadline, asio::any_io_executor ex,
                  asio::any_completion_handler<void(boost::system::error_code)> handler) override;

 private:
  struct Waiter {
    SteadyTime deadline;
    asio::any_io_executor ex;
    asio::any_completion_handler<void(boost::system::error_code)> handler;
    asio::cancellation_slot slot;
  };
  friend class ManualClockWaiters;
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    SteadyTime now;
    WallTime wall;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Waiter> waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace morvane::base
