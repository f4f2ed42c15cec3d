#pragma once
// A mutex for coroutines: held across co_await without blocking a worker thread. Waiters are
// served first come, first served and may be on any executor or thread; a waiting lock() can
// be cancelled (it then throws operation_aborted and never holds the mutex).
//
//   auto guard = co_await session_mutex.lock();
//   ... co_await something(); ...   // still held
//   // released when `guard` goes out of scope (or guard.unlock())
//
// The mutex must outlive every guard and every pending lock().

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/system/error_code.hpp>

#include "base/asio.hpp"

namespace morvane::base {

class AsyncMutex {
  struct State;

 public:
  // Ownership of the locked mutex; move-only, unlocks on destruction.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; harmless when already released.
    void unlock();
    bool owns_lock() const { return s_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the mutex. Cancellable: a cancelled wait throws boost::system::system_error
  // (operation_aborted) and does not hold the mutex.
  Task<Guard> lock();

  // The mutex now, or nullopt when it is held or others are already waiting for it.
  std::optional<Guard> try_lock();

  bool is_locked() const;

  // Completion-token form of lock(): completes with an error code once the mutex is held by
  // the caller, who must then adopt it with adopt_lock().
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          initiate(Handler(std::move(handler)), std::move(ex));
        },
        token);
  }
  // Wraps a lock acquired through async_lock in a guard.
  Guard adopt_lock() { return Guard(s_); }

 private:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  void initiate(Handler handler, asio::any_io_executor ex);
  std::shared_ptr<State> s_;
};

}  // namespace morvane::base
