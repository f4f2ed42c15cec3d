#pragma once
// The async runtime: one io_context run by a fixed set of worker threads, detached tasks whose
// failures are caught and logged (a panic in a task never takes the process down), and a
// blocking pool for work that must not hold an async worker (injection, file saves, UIA).

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"

namespace morvane::base {

// A running detached task that can be aborted (cancellation is delivered at its next
// cancellable await) and awaited.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Requests cancellation; harmless after the task ended.
  void abort() const;
  bool is_finished() const;
  // Waits for the task to end (normally, by failure or by abort).
  Task<void> join() const;

 private:
  friend class Runtime;
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 4, std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a detached task. An exception or panic that leaves it is logged (target
  // "morvane_deradez_desktop", "task {name} failed: ...") and swallowed.
  TaskHandle spawn(Task<void> task, std::string name = "task");

  // Runs `f` on the blocking pool; the awaiting coroutine resumes on its own executor with the
  // result (or the exception `f` threw).
  template <class F>
  auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    // The job and the launch are named locals: GCC 12 destroys a lambda temporary that stands
    // inside a co_await expression twice, releasing whatever it captured twice.
    auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
    auto launched = asio::co_spawn(blocking_.get_executor(), std::move(job), asio::use_awaitable);
    co_return co_await std::move(launched);
  }

  // Stops the workers and joins them (called by the destructor).
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
};

}  // namespace morvane::base
