#include "hotkey/listener.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "platform/input.hpp"

namespace morvane::hotkey {
namespace {

using platform::HookVerdict;
using platform::LowLevelKeyEvent;
using platform::LowLevelMouseEvent;
using platform::MouseMessage;

constexpr std::chrono::milliseconds poll_interval{10};
constexpr std::size_t listener_stack_size = 4 * 1024 * 1024;

// Left and right Shift, Ctrl and Alt keep reaching other applications even as the trigger.
bool is_side_modifier(std::uint32_t code) { return code >= 160 && code <= 165; }

// Codes the full scan polls: everything but the side-less Shift, Ctrl and Alt (their left and
// right codes are polled instead).
bool scanned(std::uint32_t code) { return code != 16 && code != 17 && code != 18; }
constexpr std::uint32_t scan_first = 4;
constexpr std::uint32_t scan_last = 254;

void suppressed() { log::error(raw_log_target, "raw hotkey handler panicked (suppressed)"); }

// Runs `fn` as a callback boundary: nothing it throws leaves the hook or the poll pass.
template <class F>
bool guarded(F&& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    suppressed();
    return false;
  }
}

Task<void> chord_reset_task(std::shared_ptr<HotkeyController> controller) { co_await controller->reset_to_idle(); }

}  // namespace

json::Value HotkeyCapturedEvent::to_json() const {
  json::Value v = json::Value::object();
  if (!trigger) {
    v.push("cancelled", true);
  } else {
    v.push("hotkey", trigger_hotkey_text(*trigger));
    v.push("label", describe_trigger(*trigger));
  }
  return v;
}

RawListener::RawListener(Options options) : options_(std::move(options)) {}

RawListener::~RawListener() {
  stop_.store(true);
  if (options_.hooks) options_.hooks->wake();
  if (thread_) thread_->join();
}

bool RawListener::guard_active() const { return options_.synthetic_input_active && options_.synthetic_input_active(); }

void RawListener::trace(std::string_view line) const {
  if (options_.debug_log) options_.debug_log->append_hotkey_log(line);
}

void RawListener::configure_raw_listener(std::shared_ptr<HotkeyController> controller,
                                         std::optional<HotkeyTrigger> trigger) {
  std::optional<RawTarget> previous;
  {
    std::lock_guard lock(target_mu_);
    previous = std::move(raw_target_);
    raw_target_.reset();
    if (trigger) raw_target_ = RawTarget{std::move(controller), *trigger, false, false};
  }
  previous.reset();  // its controller reference goes outside the lock
  if (!trigger) return;
  log::info(raw_log_target, "raw hotkey target set: {}", printable(*trigger));
  ensure_raw_listener();
}

void RawListener::ensure_raw_listener() {
  std::call_once(started_, [&] {
    auto thread = platform::spawn_thread("raw-hotkey-listener", listener_stack_size, [this] { raw_listener_main(); });
    if (!thread) base::panic("spawning raw hotkey listener thread");
    thread_.emplace(std::move(*thread));
  });
}

std::optional<HotkeyTrigger> RawListener::current_raw_trigger() const {
  std::lock_guard lock(target_mu_);
  if (!raw_target_) return std::nullopt;
  return raw_target_->trigger;
}

void RawListener::raw_listener_main() {
  log::info(raw_log_target, "raw hotkey listener starting");
  auto& hooks = *options_.hooks;
  bool kb = hooks.install_keyboard_hook([this](const LowLevelKeyEvent& e) { return keyboard_hook(e); });
  bool mouse = hooks.install_mouse_hook([this](const LowLevelMouseEvent& e) { return mouse_hook(e); });
  trace(fmt::format("listener v0.1.2: hooks kb={} mouse={} (+ polling fallback)", kb, mouse));

  std::array<bool, 256> table{};
  bool primed = false;
  while (!stop_.load()) {
    hooks.pump_messages();
    guarded([&] { poll_pass(table, primed); });
    hooks.wait_for_input(poll_interval);
  }
  hooks.remove_hooks();
}

void RawListener::poll_pass(std::array<bool, 256>& table, bool& primed) {
  bool full = capture_armed_.load();
  bool held = false;
  std::optional<std::uint32_t> single;
  {
    std::lock_guard lock(target_mu_);
    held = raw_target_ && raw_target_->trigger_down;
    if (held) full = true;
    if (raw_target_) single = trigger_virtual_key(raw_target_->trigger);
  }
  if (full) {
    if (!primed) {
      // Keys already down when the scan begins count as down, not as new presses.
      // A held trigger keeps the entry the single-key poll left: a release that came between
      // the pass that saw the press and this one is reported below, or the hold would never end
      // (a press the hook withheld never showed in the key state, and still does not).
      for (std::uint32_t code = scan_first; code <= scan_last; ++code)
        if (scanned(code) && !(held && single && code == *single)) table[code] = options_.hooks->key_down(code);
    }
    for (std::uint32_t code = scan_first; code <= scan_last; ++code)
      if (scanned(code)) poll_key(table, code);
    primed = true;
    return;
  }
  primed = false;
  // A code beyond the table can never be seen by the hooks or polled.
  if (single && *single < table.size()) poll_key(table, *single);
}

void RawListener::poll_key(std::array<bool, 256>& table, std::uint32_t code) {
  bool down = options_.hooks->key_down(code);
  if (table[code] == down) return;
  table[code] = down;
  guarded([&] { handle_raw_key(code, down, false); });
}

HookVerdict RawListener::keyboard_hook(const LowLevelKeyEvent& event) {
  // Synthesised input, ours or any program's, is never the user's hotkey.
  if (event.injected() || event.extra_info == platform::synthetic_input_marker) return HookVerdict::pass_on;
  bool down;
  if (event.is_press()) {
    down = true;
  } else if (event.is_release()) {
    down = false;
  } else {
    return HookVerdict::pass_on;
  }
  bool withhold = false;
  if (!guarded([&] { withhold = handle_raw_key(event.vk, down, true); })) return HookVerdict::pass_on;
  return withhold ? HookVerdict::withhold : HookVerdict::pass_on;
}

HookVerdict RawListener::mouse_hook(const LowLevelMouseEvent& event) {
  if (event.injected() || event.extra_info == platform::synthetic_input_marker) return HookVerdict::pass_on;
  std::uint32_t button = 0;
  bool down = false;
  switch (event.message) {
    case MouseMessage::middle_down:
    case MouseMessage::middle_up:
      button = 2;
      down = event.message == MouseMessage::middle_down;
      break;
    case MouseMessage::x_down:
    case MouseMessage::x_up:
      // Button numbers must stay within a u8 trigger: a high word of 254 or more is nobody's.
      if (event.mouse_data > 0xFDFFFF) return HookVerdict::pass_on;
      button = 2 + (event.mouse_data >> 16);
      down = event.message == MouseMessage::x_down;
      break;
    default: return HookVerdict::pass_on;
  }
  HookVerdict verdict = HookVerdict::pass_on;
  guarded([&] {
    if (capture_armed_.load() && down) {
      if (!capture_may_proceed()) return;
      deliver_captured_hotkey(HotkeyTrigger::mouse(static_cast<std::uint8_t>(button)));
      verdict = HookVerdict::withhold;
      return;
    }
    auto trigger = current_raw_trigger();
    if (trigger && trigger->kind == HotkeyTrigger::Kind::Mouse && trigger->value == button) {
      dispatch_raw_hotkey(down);
      verdict = HookVerdict::withhold;
    }
  });
  return verdict;
}

bool RawListener::handle_raw_key(std::uint32_t code, bool down, bool from_hook) {
  if (capture_armed_.load()) {
    if (!down) return false;
    if (!capture_may_proceed()) return false;
    trace(fmt::format("capture: vk=0x{:02X} (hook={})", code, from_hook));
    std::optional<HotkeyTrigger> captured;
    switch (code) {
      case 4: captured = HotkeyTrigger::mouse(2); break;
      case 5: captured = HotkeyTrigger::mouse(3); break;
      case 6: captured = HotkeyTrigger::mouse(4); break;
      case 27: break;  // Esc: the user cancels
      case 163: captured = HotkeyTrigger::right_ctrl(); break;
      case 165: captured = HotkeyTrigger::right_alt(); break;
      default: captured = HotkeyTrigger::keycode(static_cast<std::uint16_t>(code)); break;
    }
    deliver_captured_hotkey(captured);
    return !(code == 27 || is_side_modifier(code));
  }

  auto trigger = current_raw_trigger();
  if (!trigger) return false;

  auto trigger_code = trigger_virtual_key(*trigger);
  if (trigger_code && *trigger_code == code) {
    // Our own typing must not press the hotkey, but a release is always delivered: a hold
    // that began before the guard went up must still end, or push mode would never stop.
    if (!(down && guard_active())) dispatch_raw_hotkey(down);
    return !is_side_modifier(code);
  }

  if (!down || guard_active()) return false;
  std::shared_ptr<HotkeyController> controller;
  {
    std::lock_guard lock(target_mu_);
    if (!raw_target_ || !raw_target_->trigger_down || raw_target_->chorded) return false;
    raw_target_->chorded = true;
    controller = raw_target_->controller;
  }
  if (controller && controller->is_active()) {
    {
      auto& cell = controller->press_state();
      std::lock_guard lock(cell.mutex);
      cell.state.tap_pending = false;
    }
    controller->runtime().spawn(chord_reset_task(controller), "hotkey chord reset");
  }
  return false;
}

void RawListener::dispatch_raw_hotkey(bool down) {
  bool was_down = false;
  bool was_chorded = false;
  std::shared_ptr<HotkeyController> controller;
  {
    std::lock_guard lock(target_mu_);
    if (!raw_target_) return;
    was_down = raw_target_->trigger_down;
    was_chorded = raw_target_->chorded;
    raw_target_->trigger_down = down;
    raw_target_->chorded = false;
    controller = raw_target_->controller;
  }
  log::debug(raw_log_target, "raw hotkey {}", down ? "pressed" : "released");
  trace(fmt::format("dispatch_target: {}", down ? "down" : "up"));
  if (!controller || controller->is_paused()) return;
  HotkeyMode mode = controller->hotkey_mode();
  if (down) {
    if (!was_down) on_hotkey_press(controller, mode);
    return;
  }
  if (!was_down) return;
  if (was_chorded) {
    auto& cell = controller->press_state();
    std::lock_guard lock(cell.mutex);
    cell.state.key_down = false;
    return;
  }
  on_hotkey_release(controller, mode);
}

void RawListener::start_hotkey_capture(CaptureEmit emit, CaptureFilter may_capture) {
  CaptureEmit previous;
  CaptureFilter previous_filter;
  {
    std::lock_guard lock(capture_mu_);
    previous = std::exchange(capture_emit_, std::move(emit));
    previous_filter = std::exchange(capture_filter_, std::move(may_capture));
  }
  capture_armed_.store(true);
  ensure_raw_listener();
  log::info(raw_log_target, "hotkey capture started");
}

void RawListener::cancel_hotkey_capture() {
  capture_armed_.store(false);
  CaptureEmit dropped;
  CaptureFilter dropped_filter;
  {
    std::lock_guard lock(capture_mu_);
    dropped = std::exchange(capture_emit_, nullptr);
    dropped_filter = std::exchange(capture_filter_, nullptr);
  }
  log::info(raw_log_target, "hotkey capture cancelled");
}

void RawListener::deliver_captured_hotkey(std::optional<HotkeyTrigger> trigger) {
  // A press while our own typing settles stays armed for the user's next press.
  if (guard_active()) return;
  if (!capture_armed_.exchange(false)) return;  // a cancel came first
  CaptureEmit emit;
  CaptureFilter filter;
  {
    std::lock_guard lock(capture_mu_);
    emit = std::exchange(capture_emit_, nullptr);
    filter = std::exchange(capture_filter_, nullptr);
  }
  if (!emit) return;
  HotkeyCapturedEvent event{trigger};
  log::info(raw_log_target, "hotkey capture finished: {}", printable(trigger));
  try {
    emit(event);
  } catch (...) {
    // Emitting fails only while the application shuts down; capture is over all the same.
  }
}

bool RawListener::capture_may_proceed() {
  CaptureFilter filter;
  {
    std::lock_guard lock(capture_mu_);
    filter = capture_filter_;
  }
  if (!filter || filter()) return true;
  // Another application has the focus: what is pressed there is none of ours to see.
  trace("capture: focus left the program's windows");
  deliver_captured_hotkey(std::nullopt);
  return false;
}

void start_hotkey_capture(RawListener& listener, CaptureEmit emit, CaptureFilter may_capture) {
  listener.start_hotkey_capture(std::move(emit), std::move(may_capture));
}
void cancel_hotkey_capture(RawListener& listener) { listener.cancel_hotkey_capture(); }

}  // namespace morvane::hotkey
