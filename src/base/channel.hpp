#pragma once
// Unbounded multi-producer single-consumer channel. send() never waits and may be called from
// any thread (an audio callback, a hook thread, a task). The channel closes when the last
// Sender is gone; the receiver then gets what was still queued, followed by nullopt.
// A send to a channel whose Receiver is gone fails (returns false).

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/asio.hpp"

namespace morvane::base {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::optional<T>)>;
  std::mutex mu;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::optional<Handler> waiter;
  asio::any_io_executor waiter_ex;
  asio::cancellation_slot waiter_slot;

  // Called with mu held and a waiter present; hands it one result.
  void complete_locked(std::unique_lock<std::mutex>& lock, boost::system::error_code ec, std::optional<T> value) {
    Handler h = std::move(*waiter);
    waiter.reset();
    auto ex = std::move(waiter_ex);
    auto slot = waiter_slot;
    waiter_slot = {};
    lock.unlock();
    // A cancellation slot is not thread-safe: it is cleared in the receiver's own executor, where
    // a cancellation would be emitted too, never on the sending thread.
    asio::post(ex, [h = std::move(h), slot, ec, v = std::move(value)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(v));
    });
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues a value; false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    if (!s_->receiver_alive) return false;
    if (s_->waiter) {
      s_->complete_locked(lock, {}, std::move(value));
    } else {
      s_->queue.push_back(std::move(value));
    }
    return true;
  }
  // True while the receiver exists.
  bool is_open() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver_alive;
  }
  // Drops this handle now (the channel closes if it was the last one).
  void reset() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (--s_->senders == 0 && s_->waiter && s_->queue.empty()) {
      s_->complete_locked(lock, {}, std::nullopt);
    }
    if (lock.owns_lock()) lock.unlock();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or nullopt once every sender is gone and the queue is empty.
  // Cancellable: a cancelled receive throws operation_aborted and loses no value.
  Task<std::optional<T>> recv() { co_return co_await async_recv(asio::use_awaitable); }

  template <class Token>
  auto async_recv(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
        [s = s_](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(s->mu);
          if (!s->queue.empty() || s->senders == 0) {
            std::optional<T> v;
            if (!s->queue.empty()) {
              v = std::move(s->queue.front());
              s->queue.pop_front();
            }
            lock.unlock();
            asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)({}, std::move(v)); });
            return;
          }
          s->waiter.emplace(std::move(handler));
          s->waiter_ex = ex;
          s->waiter_slot = slot;
          // The slot is armed before the lock goes, so that a sender on another thread never
          // completes a half-armed waiter.
          if (slot.is_connected()) {
            std::weak_ptr<detail::ChannelState<T>> weak = s;
            slot.assign([weak](asio::cancellation_type) {
              auto st = weak.lock();
              if (!st) return;
              std::unique_lock l(st->mu);
              if (!st->waiter) return;
              auto own_slot = st->waiter_slot;
              st->waiter_slot = {};
              auto h = std::move(*st->waiter);
              st->waiter.reset();
              auto ex2 = std::move(st->waiter_ex);
              l.unlock();
              asio::post(ex2, [h = std::move(h), own_slot]() mutable {
                if (own_slot.is_connected()) own_slot.clear();
                std::move(h)(asio::error::operation_aborted, std::nullopt);
              });
            });
          }
          lock.unlock();
        },
        token);
  }

  // A queued value without waiting; nullopt when none is queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  // True once every sender is gone and nothing is queued.
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->queue.empty();
  }
  // Drops the receiving end: later sends fail, queued values are discarded.
  void close() {
    if (!s_) return;
    auto s = std::move(s_);
    std::lock_guard lock(s->mu);
    s->receiver_alive = false;
    s->queue.clear();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace morvane::base
