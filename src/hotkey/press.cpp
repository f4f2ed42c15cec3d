/*
 * Turns presses and releases into start, stop and toggle tasks. The handlers pick the task under
 * the press-state lock and spawn it once the lock is released. In push mode a short release leaves
 * a pending tap and a task carrying that tap's generation number, which stops the dictation after
 * the tap window unless a second press or a reset has voided the tap.
 */
#include "hotkey/press.hpp"

#include <utility>

namespace morvane::hotkey {
namespace {

enum class Spawn : std::uint8_t { none, start, stop, toggle, tap_check };

// The controller is taken by value, so the coroutine frame shares ownership of it until the task
// ends.
Task<void> start_task(std::shared_ptr<HotkeyController> c) { co_await c->start_dictation(); }
Task<void> stop_task(std::shared_ptr<HotkeyController> c) { co_await c->stop_dictation(); }
Task<void> toggle_task(std::shared_ptr<HotkeyController> c) { co_await c->toggle_dictation(); }

void spawn(const std::shared_ptr<HotkeyController>& c, Spawn what, std::uint64_t g = 0) {
  auto& rt = c->runtime();
  switch (what) {
    case Spawn::none: return;
    case Spawn::start: rt.spawn(start_task(c), "hotkey start"); return;
    case Spawn::stop: rt.spawn(stop_task(c), "hotkey stop"); return;
    case Spawn::toggle: rt.spawn(toggle_task(c), "hotkey toggle"); return;
    case Spawn::tap_check: rt.spawn(tap_release_check(c, g), "hotkey tap check"); return;
  }
}

}  // namespace

void on_hotkey_press(std::shared_ptr<HotkeyController> controller, HotkeyMode mode) {
  Spawn what = Spawn::none;
  {
    auto& cell = controller->press_state();
    std::lock_guard lock(cell.mutex);
    auto& s = cell.state;
    if (s.key_down) return;  // auto-repeat of a held key
    s.key_down = true;
    s.pressed_at = controller->clock().now();
    if (mode == HotkeyMode::toggle) {
      what = Spawn::toggle;
    } else if (!controller->is_active()) {
      s.locked = false;
      s.tap_pending = false;
      what = Spawn::start;
    } else if (s.tap_pending) {
      // Second press of a double tap: hands-free. The waiting tap check is voided.
      ++s.tap_generation;
      s.locked = true;
      s.tap_pending = false;
    } else if (s.locked) {
      s.locked = false;
      what = Spawn::stop;
    }
    // Otherwise the previous dictation is still being transcribed: nothing to do.
  }
  spawn(controller, what);
}

void on_hotkey_release(std::shared_ptr<HotkeyController> controller, HotkeyMode mode) {
  Spawn what = Spawn::none;
  std::uint64_t g = 0;
  {
    auto& cell = controller->press_state();
    std::lock_guard lock(cell.mutex);
    auto& s = cell.state;
    // Cleared before the early return below, or the next press would be dropped as auto-repeat.
    s.key_down = false;
    if (mode == HotkeyMode::toggle || !controller->is_active() || s.locked) return;
    bool tap = false;
    if (s.pressed_at) {
      auto now = controller->clock().now();
      // A clock reading that is not later than the press counts as zero. The comparison is strict:
      // 399 ms is a tap, 400 ms a hold.
      auto held = now > *s.pressed_at ? now - *s.pressed_at : base::Duration::zero();
      tap = held < tap_window;
    }
    if (tap) {
      s.tap_pending = true;
      g = ++s.tap_generation;
      what = Spawn::tap_check;
    } else {
      what = Spawn::stop;
    }
  }
  spawn(controller, what, g);
}

Task<void> tap_release_check(std::shared_ptr<HotkeyController> controller, std::uint64_t g) {
  co_await controller->clock().sleep_for(tap_window);
  bool due = false;
  {
    auto& cell = controller->press_state();
    std::lock_guard lock(cell.mutex);
    // The flag alone is not enough: a later tap may have set it again while this check slept. If
    // this check holds 5 and the newer tap 6, only the newer one may stop the dictation.
    if (cell.state.tap_pending && cell.state.tap_generation == g) {
      cell.state.tap_pending = false;
      due = true;
    }
  }
  if (due) co_await controller->stop_dictation();
}

void trigger_reset(PressStateCell& cell) {
  std::lock_guard lock(cell.mutex);
  auto& s = cell.state;
  s.pressed_at.reset();
  s.key_down = false;
  s.locked = false;
  s.tap_pending = false;
  ++s.tap_generation;
}

// Leaves key_down as it is, so auto-repeat of a key still held is not taken for a new press.
void clear_hands_free(PressStateCell& cell) {
  std::lock_guard lock(cell.mutex);
  cell.state.locked = false;
  cell.state.tap_pending = false;
}

}  // namespace morvane::hotkey
