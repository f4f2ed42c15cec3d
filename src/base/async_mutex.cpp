#include "base/async_mutex.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/error.hpp>

namespace morvane::base {

struct AsyncMutex::State {
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    asio::any_io_executor ex;
  };

  mutable std::mutex mu;
  bool locked = false;
  std::uint64_t next_id = 1;
  std::deque<Waiter> waiters;

  static void complete(Waiter w, boost::system::error_code ec) {
    asio::post(w.ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  // Ownership passes straight to the first waiter, so nobody can overtake it in between.
  void unlock() {
    std::unique_lock lock(mu);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    Waiter w = std::move(waiters.front());
    waiters.pop_front();
    lock.unlock();
    complete(std::move(w), {});
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mu);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        Waiter w = std::move(*it);
        waiters.erase(it);
        lock.unlock();
        complete(std::move(w), asio::error::operation_aborted);
        return;
      }
    }
    // Not waiting any more: it was handed the mutex already and will take it.
  }
};

void AsyncMutex::Guard::unlock() {
  if (!s_) return;
  auto s = std::move(s_);
  s_.reset();
  s->unlock();
}

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(s_->mu);
  return s_->locked;
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(s_->mu);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

void AsyncMutex::initiate(Handler handler, asio::any_io_executor ex) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(s_->mu);
  if (!s_->locked) {
    s_->locked = true;
    lock.unlock();
    State::complete(State::Waiter{0, std::move(handler), std::move(ex)}, {});
    return;
  }
  const std::uint64_t id = s_->next_id++;
  if (slot.is_connected()) {
    // Assigned under the lock, so a cancellation that comes at once still finds the waiter.
    // The slot is never cleared from here: the handler stays harmless after the wait ended,
    // because a finished waiter is no longer found by its id.
    std::weak_ptr<State> weak = s_;
    slot.assign([weak, id](asio::cancellation_type) {
      if (auto s = weak.lock()) s->cancel(id);
    });
  }
  s_->waiters.push_back(State::Waiter{id, std::move(handler), std::move(ex)});
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  co_await async_lock(asio::use_awaitable);
  co_return adopt_lock();
}

}  // namespace morvane::base
