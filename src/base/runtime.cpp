/*
 * Runs coroutines on worker threads that share one io_context, and keeps a shared state for each
 * so that callers can abort or await it. A spawned task's completion handler logs a failure, marks
 * the state finished and wakes the joiners. Shutdown stops and joins the async workers first, then
 * the blocking pool.
 */
#include "base/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace morvane::base {

struct TaskHandle::State {
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
  std::mutex mu;
  std::vector<Sender<bool>> joiners;
};

void TaskHandle::abort() const {
  if (!state_) return;
  auto s = state_;
  // Posted rather than emitted here, so the signal fires on the task's strand; the captured s
  // keeps the state alive until then.
  asio::post(s->ex, [s] {
    if (!s->finished.load()) s->signal.emit(asio::cancellation_type::all);
  });
}

// An empty handle counts as finished, and join() on one returns at once.
bool TaskHandle::is_finished() const { return !state_ || state_->finished.load(); }

Task<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto [tx, rx] = make_channel<bool>();
  {
    // The completion handler sets finished and takes the list under this mutex. Without the lock a
    // joiner could register after the list was taken and wait forever.
    std::lock_guard lock(state_->mu);
    if (state_->finished.load()) co_return;
    state_->joiners.push_back(std::move(tx));
  }
  co_await rx.recv();
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (std::size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      // catch_panics gives true once run() returns normally, which ends the worker; after a throw
      // it gives false and run() is entered again.
      for (;;) {
        // A handler that throws must not end the worker.
        if (catch_panics([this] { io_.run(); })) break;
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Only the first call tears down, so the destructor may follow an explicit shutdown().
  if (stopped_.exchange(true)) return;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

TaskHandle Runtime::spawn(Task<void> task, std::string name) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>();
  // Each task runs on a strand of its own, and abort() emits there: the cancellation never
  // touches the task's cancellation slot while a worker runs the task itself.
  h.state_->ex = asio::make_strand(io_);
  // The completion handler holds this copy, so the signal outlives the task even if the caller
  // drops the handle.
  auto state = h.state_;
  asio::co_spawn(state->ex, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state, name = std::move(name)](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const Panic&) {
                       // Already reported by the panic hook.
                     } catch (const boost::system::system_error& se) {
                       // An aborted operation is the usual end of a cancelled task, so it is not
                       // logged.
                       if (se.code() != asio::error::operation_aborted) {
                         log::error(log::root_target, "task {} failed: {}", name, se.what());
                       }
                     } catch (const std::exception& ex) {
                       log::error(log::root_target, "task {} failed: {}", name, ex.what());
                     } catch (...) {
                       log::error(log::root_target, "task {} failed", name);
                     }
                   }
                   std::vector<Sender<bool>> joiners;
                   {
                     std::lock_guard lock(state->mu);
                     state->finished.store(true);
                     joiners.swap(state->joiners);
                   }
                   for (auto& j : joiners) j.send(true);
                 }));
  return h;
}

}  // namespace morvane::base
