/*
 * Puts a watching layer around UI Automation and counts the threads that work through it. Clients,
 * walkers, elements and patterns coming out of a call are wrapped with the same CallWatch, and
 * elements going into a call are unwrapped again. The working thread marks the start and end of
 * each call, while the waiting thread compares the running call with the bound. Both sides meet
 * under the watch's mutex, and giving up is final. A watch times one call at a time, so the calls
 * of a work must not overlap.
 */
#include "ehr/watched.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>


namespace morvane::ehr {

namespace {

using platform::AutomationElement;
using platform::Element;

// A real-time limit on one wait for the clock: a manual clock moves without waking anyone.
constexpr std::chrono::milliseconds longest_check_interval{50};

// The process-wide count of started works. The mutex guards the count, and the condition variable
// is notified each time it drops.
struct Works {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

Works& works() {
  static Works w;
  return w;
}

class WatchedElement;

// The element a watched wrapper stands for, as the inner client knows it.
const AutomationElement& inner_of(const AutomationElement& e);

// Declared ahead of its definition, which needs the complete WatchedElement, because the wrappers
// above that class already return elements through it.
Element wrap(Element inner, const std::shared_ptr<CallWatch>& watch);

// A failure passes through unchanged, and a success holding null stays null, so callers see the
// same three outcomes as without the watch.
base::Result<Element> wrap_result(base::Result<Element> r, const std::shared_ptr<CallWatch>& watch) {
  if (!r) return r;
  return wrap(std::move(*r), watch);
}

// The lambdas here and in the other wrappers can capture by reference because CallWatch::call runs
// them on the calling thread before it returns. A write that comes back after the work was given
// up on is reported as failed, although the text may have reached the field.
class WatchedValue final : public platform::ValuePattern {
 public:
  WatchedValue(std::unique_ptr<platform::ValuePattern> p, std::shared_ptr<CallWatch> w)
      : p_(std::move(p)), w_(std::move(w)) {}
  base::Result<bool> is_read_only() const override {
    return w_->call<base::Result<bool>>([&] { return p_->is_read_only(); });
  }
  base::Result<std::string> value() const override {
    return w_->call<base::Result<std::string>>([&] { return p_->value(); });
  }
  base::Status set_value(std::string_view value) override {
    return w_->call<base::Status>([&] { return p_->set_value(value); });
  }

 private:
  std::unique_ptr<platform::ValuePattern> p_;
  std::shared_ptr<CallWatch> w_;
};

// The watch is held by shared ownership, so it stays valid when the pattern outlives the element
// wrapper it came from.
class WatchedSelectionItem final : public platform::SelectionItemPattern {
 public:
  WatchedSelectionItem(std::unique_ptr<platform::SelectionItemPattern> p, std::shared_ptr<CallWatch> w)
      : p_(std::move(p)), w_(std::move(w)) {}
  base::Result<bool> is_selected() const override {
    return w_->call<base::Result<bool>>([&] { return p_->is_selected(); });
  }
  base::Status select() override {
    return w_->call<base::Status>([&] { return p_->select(); });
  }

 private:
  std::unique_ptr<platform::SelectionItemPattern> p_;
  std::shared_ptr<CallWatch> w_;
};

class WatchedInvoke final : public platform::InvokePattern {
 public:
  WatchedInvoke(std::unique_ptr<platform::InvokePattern> p, std::shared_ptr<CallWatch> w)
      : p_(std::move(p)), w_(std::move(w)) {}
  base::Status invoke() override {
    return w_->call<base::Status>([&] { return p_->invoke(); });
  }

 private:
  std::unique_ptr<platform::InvokePattern> p_;
  std::shared_ptr<CallWatch> w_;
};

// Reading the text is a single call, so the whole document has to arrive within one bound.
class WatchedText final : public platform::TextPattern {
 public:
  WatchedText(std::unique_ptr<platform::TextPattern> p, std::shared_ptr<CallWatch> w)
      : p_(std::move(p)), w_(std::move(w)) {}
  base::Result<std::string> document_text() const override {
    return w_->call<base::Result<std::string>>([&] { return p_->document_text(); });
  }

 private:
  std::unique_ptr<platform::TextPattern> p_;
  std::shared_ptr<CallWatch> w_;
};

// A pattern getter's answer with the pattern (when there is one) wrapped.
template <class Wrapper, class Pattern>
base::Result<std::unique_ptr<Pattern>> wrap_pattern(base::Result<std::unique_ptr<Pattern>> r,
                                                    const std::shared_ptr<CallWatch>& watch) {
  // An element without the pattern can answer with null. That must stay null rather than become a
  // wrapper around nothing, since callers such as value_is_read_only test for it.
  if (!r || !*r) return r;
  return std::unique_ptr<Pattern>(std::make_unique<Wrapper>(std::move(*r), watch));
}

class WatchedElement final : public AutomationElement {
 public:
  WatchedElement(Element e, std::shared_ptr<CallWatch> w) : e_(std::move(e)), w_(std::move(w)) {}

  // Gives the wrapped element without timing anything; inner_of uses it to prepare arguments for
  // the inner client and walker.
  const AutomationElement& inner() const { return *e_; }

  base::Result<std::int32_t> control_type() const override {
    return w_->call<base::Result<std::int32_t>>([&] { return e_->control_type(); });
  }
  base::Result<std::string> name() const override {
    return w_->call<base::Result<std::string>>([&] { return e_->name(); });
  }
  base::Result<std::string> automation_id() const override {
    return w_->call<base::Result<std::string>>([&] { return e_->automation_id(); });
  }
  base::Result<std::string> class_name() const override {
    return w_->call<base::Result<std::string>>([&] { return e_->class_name(); });
  }
  base::Result<bool> is_keyboard_focusable() const override {
    return w_->call<base::Result<bool>>([&] { return e_->is_keyboard_focusable(); });
  }
  base::Result<bool> is_enabled() const override {
    return w_->call<base::Result<bool>>([&] { return e_->is_enabled(); });
  }
  base::Result<Element> labeled_by() const override {
    // Only the inner call is timed; wrapping happens after it. Without the wrapping, calls on the
    // label element would bypass the watch and could hang unnoticed.
    return wrap_result(w_->call<base::Result<Element>>([&] { return e_->labeled_by(); }), w_);
  }
  base::Result<std::uint32_t> process_id() const override {
    return w_->call<base::Result<std::uint32_t>>([&] { return e_->process_id(); });
  }
  base::Result<platform::RuntimeId> runtime_id() const override {
    return w_->call<base::Result<platform::RuntimeId>>([&] { return e_->runtime_id(); });
  }
  base::Status set_focus() override {
    return w_->call<base::Status>([&] { return e_->set_focus(); });
  }
  base::Result<std::unique_ptr<platform::ValuePattern>> value_pattern() override {
    return wrap_pattern<WatchedValue>(
        w_->call<base::Result<std::unique_ptr<platform::ValuePattern>>>([&] { return e_->value_pattern(); }), w_);
  }
  base::Result<std::unique_ptr<platform::SelectionItemPattern>> selection_item_pattern() override {
    return wrap_pattern<WatchedSelectionItem>(
        w_->call<base::Result<std::unique_ptr<platform::SelectionItemPattern>>>(
            [&] { return e_->selection_item_pattern(); }),
        w_);
  }
  base::Result<std::unique_ptr<platform::InvokePattern>> invoke_pattern() override {
    return wrap_pattern<WatchedInvoke>(
        w_->call<base::Result<std::unique_ptr<platform::InvokePattern>>>([&] { return e_->invoke_pattern(); }), w_);
  }
  base::Result<std::unique_ptr<platform::TextPattern>> text_pattern() override {
    return wrap_pattern<WatchedText>(
        w_->call<base::Result<std::unique_ptr<platform::TextPattern>>>([&] { return e_->text_pattern(); }), w_);
  }

 private:
  Element e_;
  std::shared_ptr<CallWatch> w_;
};

// An element that is not a wrapper is returned as it is, so both kinds are accepted. The reference
// is only good while the element passed in lives.
const AutomationElement& inner_of(const AutomationElement& e) {
  if (const auto* w = dynamic_cast<const WatchedElement*>(&e)) return w->inner();
  return e;
}

Element wrap(Element inner, const std::shared_ptr<CallWatch>& watch) {
  // Null marks the end of a sibling list. Wrapping it would make child_elements see one more child
  // and keep going.
  if (!inner) return inner;
  return std::make_unique<WatchedElement>(std::move(inner), watch);
}

// Each step of a walk is a call of its own with a fresh bound, so a long walk is not given up on
// as long as its single steps answer.
class WatchedWalker final : public platform::TreeWalker {
 public:
  WatchedWalker(std::unique_ptr<platform::TreeWalker> t, std::shared_ptr<CallWatch> w)
      : t_(std::move(t)), w_(std::move(w)) {}
  base::Result<Element> first_child(const AutomationElement& element) const override {
    return wrap_result(w_->call<base::Result<Element>>([&] { return t_->first_child(inner_of(element)); }),
                                w_);
  }
  base::Result<Element> next_sibling(const AutomationElement& element) const override {
    return wrap_result(w_->call<base::Result<Element>>([&] { return t_->next_sibling(inner_of(element)); }),
                                w_);
  }

 private:
  std::unique_ptr<platform::TreeWalker> t_;
  std::shared_ptr<CallWatch> w_;
};

class WatchedClient final : public platform::UiAutomation {
 public:
  WatchedClient(std::unique_ptr<platform::UiAutomation> c, std::shared_ptr<CallWatch> w)
      : c_(std::move(c)), w_(std::move(w)) {}
  base::Result<Element> element_from_handle(platform::WindowHandle window) override {
    return wrap_result(w_->call<base::Result<Element>>([&] { return c_->element_from_handle(window); }), w_);
  }
  base::Result<std::unique_ptr<platform::TreeWalker>> control_view_walker() override {
    auto r = w_->call<base::Result<std::unique_ptr<platform::TreeWalker>>>([&] { return c_->control_view_walker(); });
    if (!r || !*r) return r;
    return std::unique_ptr<platform::TreeWalker>(std::make_unique<WatchedWalker>(std::move(*r), w_));
  }
  base::Result<Element> focused_element() override {
    return wrap_result(w_->call<base::Result<Element>>([&] { return c_->focused_element(); }), w_);
  }
  base::Result<bool> compare_elements(const AutomationElement& a, const AutomationElement& b) override {
    // Both arguments are unwrapped, since the inner client would otherwise be handed wrappers
    // instead of its own elements.
    return w_->call<base::Result<bool>>([&] { return c_->compare_elements(inner_of(a), inner_of(b)); });
  }
  base::Result<std::vector<Element>> find_all_descendants(const AutomationElement& root,
                                                          const platform::PropertyCondition& condition) override {
    auto r = w_->call<base::Result<std::vector<Element>>>(
        [&] { return c_->find_all_descendants(inner_of(root), condition); });
    if (!r) return r;
    // Wrapped in place, which keeps the search order. Null entries stay null, and navigation_items
    // skips those. The search itself counts as one call, however many elements it finds.
    for (Element& e : *r) e = wrap(std::move(e), w_);
    return r;
  }
  base::Result<Element> find_first_descendant(const AutomationElement& root,
                                              const platform::PropertyCondition& condition) override {
    return wrap_result(
        w_->call<base::Result<Element>>([&] { return c_->find_first_descendant(inner_of(root), condition); }), w_);
  }

 private:
  std::unique_ptr<platform::UiAutomation> c_;
  std::shared_ptr<CallWatch> w_;
};

// Shares ownership of the inner facility, so a work that was given up on can still finish its
// hanging call after run_watched has returned.
class WatchedAutomation final : public platform::Automation {
 public:
  WatchedAutomation(std::shared_ptr<platform::Automation> a, std::shared_ptr<CallWatch> w)
      : a_(std::move(a)), w_(std::move(w)) {}
  base::Result<std::unique_ptr<platform::UiAutomation>> start() override {
    // Starting the client is timed as well, so a hang before the first element exists is also
    // noticed.
    auto r = w_->call<base::Result<std::unique_ptr<platform::UiAutomation>>>([&] { return a_->start(); });
    if (!r || !*r) return r;
    return std::unique_ptr<platform::UiAutomation>(std::make_unique<WatchedClient>(std::move(*r), w_));
  }

 private:
  std::shared_ptr<platform::Automation> a_;
  std::shared_ptr<CallWatch> w_;
};

}  // namespace

// The test and the marking happen under one lock, the same one wait() holds when it gives up. So
// either this call sees the giving up and never starts, or wait() sees the call running. The
// waiter is not notified; it notices a new call at its next check, at most about 50 ms later.
bool CallWatch::enter() {
  std::lock_guard lock(mu_);
  if (given_up_) return false;
  in_call_ = true;
  started_ = clock_->now();
  return true;
}

// False when the work was given up on during the call; call() then drops the result that came too
// late.
bool CallWatch::leave() {
  std::lock_guard lock(mu_);
  in_call_ = false;
  return !given_up_;
}

bool CallWatch::given_up() const {
  std::lock_guard lock(mu_);
  return given_up_;
}

void CallWatch::finish() {
  {
    // Set under the mutex so that the waiter can't miss it between testing the flag and going to
    // sleep.
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

// Only the running call is measured, so time between calls and the total length of the work have
// no limit. With a bound of 10 s, a call at 3 s has 7 s left and the next check comes after 50 ms;
// at 9.98 s the check comes after 20 ms; at exactly 10 s the work is given up on.
bool CallWatch::wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Tested before the bound, so a work that has already ended counts as finished even if its
    // last call was slow.
    if (finished_) return true;
    auto interval = longest_check_interval;
    if (in_call_) {
      const base::Duration ran = clock_->now() - started_;
      if (ran >= bound_) {
        given_up_ = true;
        return false;
      }
      // Rounded up, because a remainder below one millisecond would otherwise become a wait of
      // zero and make the loop spin.
      interval = std::min(interval, std::chrono::ceil<std::chrono::milliseconds>(bound_ - ran));
    }
    // Needs no predicate: a spurious wake-up just runs the checks again.
    cv_.wait_for(lock, interval);
  }
}

std::shared_ptr<platform::Automation> watched_automation(std::shared_ptr<platform::Automation> inner,
                                                         std::shared_ptr<CallWatch> watch) {
  return std::make_shared<WatchedAutomation>(std::move(inner), std::move(watch));
}

namespace detail {

bool start_watched_thread(std::function<void()> body) {
  Works& w = works();
  {
    std::lock_guard lock(w.mu);
    // Counted on the calling thread before the new one exists, so wait_for_watched_works called
    // right after a start can't find zero while the thread is still on its way.
    ++w.running;
  }
  // Fetches the counter itself instead of capturing it. It runs on the new thread after the body,
  // or on the calling thread when the start failed.
  const auto ended = [] {
    Works& w = works();
    {
      std::lock_guard lock(w.mu);
      --w.running;
    }
    w.cv.notify_all();
  };
  try {
    // Detached because joining would block on the very call that hangs. The body must let no
    // exception out, as that would end the process; run_watched catches them inside its body.
    std::thread([body = std::move(body), ended] {
      body();
      ended();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread came up, so the count is taken back. The body may already have been moved from,
    // which is why run_watched falls back on its own copy of the work.
    ended();
    return false;
  }
}

}  // namespace detail

// A snapshot: the number can change as soon as the lock is released.
std::size_t watched_works_running() {
  Works& w = works();
  std::lock_guard lock(w.mu);
  return w.running;
}

bool wait_for_watched_works(std::chrono::milliseconds real_timeout) {
  Works& w = works();
  std::unique_lock lock(w.mu);
  // The predicate is tested before sleeping, so with nothing running this returns true at once,
  // even with a timeout of zero. The limit runs in real time, not on the clock that times the
  // calls.
  return w.cv.wait_for(lock, real_timeout, [&] { return w.running == 0; });
}

}  // namespace morvane::ehr
