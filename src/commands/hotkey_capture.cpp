#include "commands/hotkey_capture.hpp"

#include <atomic>
#include <mutex>

#include "base/log.hpp"
#include "core/controller.hpp"
#include "core/hotkeys.hpp"
#include "hotkey/listener.hpp"
#include "platform/windows.hpp"

namespace morvane::commands {

namespace {

// The capture in force: who asked for it, and whether it has already been answered (by a
// press, a cancel, a newer capture or its time-out). Exactly one of those answers.
struct Armed {
  std::shared_ptr<core::DictationController> controller;
  std::shared_ptr<std::atomic<bool>> answered;
  base::TaskHandle timeout;  // ended with the capture, so that no timer outlives it
};

void end(std::optional<Armed>& dropped) {
  if (!dropped) return;
  dropped->answered->store(true);
  dropped->timeout.abort();
}

struct HotkeyCaptureState {
  std::mutex mu;
  std::optional<Armed> armed;
};

HotkeyCaptureState& capture_state() {
  static HotkeyCaptureState state;
  return state;
}

void emit_captured(const framework::AppHandle& app, const hotkey::HotkeyCapturedEvent& event) {
  // Every web view hears it: the framework has no delivery to one view yet.
  (void)app.emit(hotkey::hotkey_captured_event, event.to_json());
}

// Ends the capture kept in `state` when it is still `answered`'s; the kept controller goes.
void forget(const std::shared_ptr<std::atomic<bool>>& answered) {
  auto& state = capture_state();
  std::optional<Armed> dropped;
  {
    std::lock_guard lock(state.mu);
    if (state.armed && state.armed->answered == answered) dropped = std::exchange(state.armed, std::nullopt);
  }
  end(dropped);
}

// Holds neither the controller nor its clock while it waits: the clock keeps its waiters, and
// a waiter that kept the controller (which keeps the clock) would never be released.
Task<void> expire(std::weak_ptr<core::DictationController> weak, std::shared_ptr<std::atomic<bool>> answered) {
  base::Clock* clock = nullptr;
  if (auto c = weak.lock()) clock = c->shared_clock.get();
  if (!clock) co_return;
  co_await clock->sleep_for(hotkey_capture_timeout);
  auto controller = weak.lock();
  if (!controller || answered->exchange(true)) co_return;
  log::info(hotkey::raw_log_target, "hotkey capture timed out");
  if (auto hotkeys = controller->app.try_state<core::DictationHotkeys>()) hotkeys->listener().cancel_hotkey_capture();
  emit_captured(controller->app, hotkey::HotkeyCapturedEvent{std::nullopt});
  forget(answered);
}

}  // namespace

bool own_window_in_front(const platform::Platform& platform) {
  if (!platform.windows) return true;
  auto front = platform.windows->foreground_window();
  if (!front) return false;
  auto thread = platform.windows->window_thread(*front);
  return thread && thread->process_id == platform.windows->current_process_id();
}

base::Status arm_hotkey_capture(const std::shared_ptr<core::DictationController>& controller,
                                const platform::Platform& platform) {
  auto hotkeys = controller->app.try_state<core::DictationHotkeys>();
  if (!hotkeys) return base::fail("the dictation hotkeys are not installed");
  if (!own_window_in_front(platform)) return base::fail("hotkey capture needs a Morvane window in front");

  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::optional<Armed> previous;
  {
    auto& state = capture_state();
    std::lock_guard lock(state.mu);
    previous = std::exchange(state.armed, Armed{controller, answered, {}});
  }
  // The capture it replaces is over: its time-out must not end this one.
  end(previous);

  std::weak_ptr<core::DictationController> weak = controller;
  hotkeys->listener().start_hotkey_capture(
      [weak, answered](const hotkey::HotkeyCapturedEvent& event) {
        if (answered->exchange(true)) return;
        if (auto c = weak.lock()) emit_captured(c->app, event);
        forget(answered);
      },
      [platform] { return own_window_in_front(platform); });
  auto timeout = controller->app.spawn(expire(weak, answered), "hotkey capture time-out");
  bool still_armed = false;
  {
    auto& state = capture_state();
    std::lock_guard lock(state.mu);
    if (state.armed && state.armed->answered == answered) {
      state.armed->timeout = timeout;
      still_armed = true;
    }
  }
  // Answered before its time-out was even kept (a press at once): that time-out has no work.
  if (!still_armed) timeout.abort();
  return {};
}

void disarm_hotkey_capture(const framework::AppHandle& app) {
  std::optional<Armed> dropped;
  {
    auto& state = capture_state();
    std::lock_guard lock(state.mu);
    dropped = std::exchange(state.armed, std::nullopt);
  }
  end(dropped);
  if (auto hotkeys = app.try_state<core::DictationHotkeys>()) {
    hotkeys->listener().cancel_hotkey_capture();  // logs "hotkey capture cancelled"
  } else {
    log::info(hotkey::raw_log_target, "hotkey capture cancelled");
  }
}

}  // namespace morvane::commands
