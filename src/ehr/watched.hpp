#pragma once
// UI Automation calls into a record system that can hang (a busy or frozen record window answers
// a cross-process call late or never). The work that makes them runs on a thread of its own,
// every call it makes is timed on the clock, and the caller waits for the work or for one call
// that has run too long. A work given up on is left to end by itself: from then on each of its
// calls fails at once without reaching the record system, so it types nothing and learns nothing.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/automation.hpp"

namespace morvane::ehr {

// How long one automation call may take before the work is given up on.
inline constexpr std::chrono::seconds automation_call_timeout{10};

// What every call of a given-up work answers.
inline constexpr std::string_view automation_timed_out_text = "UI Automation did not answer in time";

class CallWatch {
 public:
  CallWatch(std::shared_ptr<base::Clock> clock, base::Duration bound) : clock_(std::move(clock)), bound_(bound) {}

  // Runs one call unless the work was given up on; a call that returns after that fails too.
  template <class R, class F>
  R call(F&& f) {
    if (!enter()) return base::fail(std::string(automation_timed_out_text));
    R r = std::forward<F>(f)();
    if (!leave()) return base::fail(std::string(automation_timed_out_text));
    return r;
  }

  bool given_up() const;
  // The work has ended.
  void finish();
  // Blocks until finish() or until one call has run longer than the bound; false on the latter,
  // and the work is given up on then.
  bool wait();

 private:
  bool enter();
  bool leave();

  std::shared_ptr<base::Clock> clock_;
  base::Duration bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool in_call_ = false;
  bool given_up_ = false;
  bool finished_ = false;
  base::SteadyTime started_{};
};

// `inner` with every call of the clients, elements, walkers and patterns it hands out watched.
std::shared_ptr<platform::Automation> watched_automation(std::shared_ptr<platform::Automation> inner,
                                                         std::shared_ptr<CallWatch> watch);

namespace detail {
// Runs `body` on a thread of its own; false when no thread could be started.
bool start_watched_thread(std::function<void()> body);
}  // namespace detail

// Runs `work` on a thread of its own with `automation` watched, and waits for it. The error
// automation_timed_out_text when one of its calls ran longer than `bound`; an exception of the
// work is thrown here, as if it had run here. When no thread can be started the work runs here,
// unwatched.
template <class T>
base::Result<T> run_watched(std::shared_ptr<base::Clock> clock, std::shared_ptr<platform::Automation> automation,
                            std::function<T(platform::Automation&, const CallWatch&)> work,
                            base::Duration bound = automation_call_timeout) {
  auto watch = std::make_shared<CallWatch>(std::move(clock), bound);
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr thrown;
  };
  auto outcome = std::make_shared<Outcome>();
  auto watched = watched_automation(automation, watch);
  const bool started = detail::start_watched_thread([watch, outcome, watched, work] {
    try {
      outcome->value.emplace(work(*watched, *watch));
    } catch (...) {
      outcome->thrown = std::current_exception();
    }
    watch->finish();
  });
  if (!started) return work(*automation, *watch);
  if (!watch->wait()) return base::fail(std::string(automation_timed_out_text));
  if (outcome->thrown) std::rethrow_exception(outcome->thrown);
  return std::move(*outcome->value);
}

// Watched works that have not ended yet (given up ones included).
std::size_t watched_works_running();
// Blocks until every watched work has ended or `real_timeout` has passed; true when they have.
bool wait_for_watched_works(std::chrono::milliseconds real_timeout);

}  // namespace morvane::ehr
