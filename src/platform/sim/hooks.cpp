/*
 * Simulates low-level keyboard and mouse hooks and system-wide shortcuts. An event, offered
 * directly or arriving from an attached desktop, is queued while its hook is installed, and the
 * offering thread blocks until another thread's pump_messages settles it or the wait runs out. An
 * event that is let through updates the key table; a withheld one leaves it as it was. The queue,
 * the procedures and the key table share one mutex, which is released while a procedure runs.
 * Shortcuts are separate: they are kept in a list with its own lock, and a press or release calls
 * the handler on the caller's thread.
 */
#include "platform/sim/hooks.hpp"

#include <algorithm>
#include <thread>

#include "platform/sim/desktop.hpp"

#include <fmt/format.h>

namespace morvane::platform::sim {
namespace {

// Gives the key-table index of a mouse button and whether it is now down; nullopt means the
// message changes no button state.
std::optional<std::pair<VirtualKey, bool>> button_key(const LowLevelMouseEvent& e) {
  switch (e.message) {
    case MouseMessage::left_down: return std::pair{1u, true};
    case MouseMessage::left_up: return std::pair{1u, false};
    case MouseMessage::right_down: return std::pair{2u, true};
    case MouseMessage::right_up: return std::pair{2u, false};
    case MouseMessage::middle_down: return std::pair{4u, true};
    case MouseMessage::middle_up: return std::pair{4u, false};
    case MouseMessage::x_down:
    case MouseMessage::x_up: {
      // The side button's number is in the high half: mouse_data 0x20000 gives 2 and so key code
      // 6, while button 1 gives 5.
      auto button = e.mouse_data >> 16;
      if (button != 1 && button != 2) return std::nullopt;
      return std::pair{VirtualKey{4 + button}, e.message == MouseMessage::x_down};
    }
    default: return std::nullopt;
  }
}

// A desktop event as the low-level hooks see it (Unicode key events arrive as VK_PACKET).
std::variant<LowLevelKeyEvent, LowLevelMouseEvent> hook_view(const SimInputEvent& in) {
  if (const auto* k = std::get_if<KeyEvent>(&in.event)) {
    LowLevelKeyEvent e;
    e.message = k->is_up() ? KeyMessage::key_up : KeyMessage::key_down;
    e.vk = k->is_unicode() ? 0xE7 : k->vk;
    e.scan_code = k->scan;
    if (k->flags & KeyEvent::extended_key) e.flags |= key_flag_extended;
    if (k->is_up()) e.flags |= key_flag_up;
    if (in.injected) e.flags |= key_flag_injected;
    e.extra_info = in.extra_info;
    return e;
  }
  const auto& m = std::get<SimMouseEvent>(in.event);
  LowLevelMouseEvent e;
  switch (m.button) {
    case SimMouseButton::left: e.message = m.up ? MouseMessage::left_up : MouseMessage::left_down; break;
    case SimMouseButton::right: e.message = m.up ? MouseMessage::right_up : MouseMessage::right_down; break;
    case SimMouseButton::middle: e.message = m.up ? MouseMessage::middle_up : MouseMessage::middle_down; break;
    case SimMouseButton::x1:
    case SimMouseButton::x2:
      e.message = m.up ? MouseMessage::x_up : MouseMessage::x_down;
      // Must stay the inverse of the shift in button_key: x2 becomes 0x20000 and is read back
      // there as button 2.
      e.mouse_data = (m.button == SimMouseButton::x1 ? 1u : 2u) << 16;
      break;
  }
  if (in.injected) e.flags |= mouse_flag_injected;
  e.extra_info = in.extra_info;
  return e;
}

// Text for the shortcut history: modifiers 6 with key 65 reads "0x6+65".
std::string describe(const Shortcut& s) { return fmt::format("{:#x}+{}", s.modifiers, s.key); }

// Windows runs a low-level hook on its thread at once, with the thread's priority raised for
// input; a simulated hand-over through a condition variable costs two sleeping-thread wake-ups
// instead (hundreds of microseconds on a busy machine). Both sides therefore spin briefly first:
// the offering thread for its answer, the hook thread for the next event of a burst.
constexpr auto answer_spin = std::chrono::microseconds(200);
constexpr auto burst_spin = std::chrono::microseconds(500);
constexpr auto burst_window = std::chrono::milliseconds(2);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls without holding a lock, so the predicate may only read atomics.
template <class Pred>
bool spin_until(Pred pred, std::chrono::microseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (pred()) return true;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < end);
  // One last look, because the thread may have been off the processor past the deadline while the
  // condition came true.
  return pred();
}

}  // namespace

SimInputHooks::~SimInputHooks() {
  // Detached first, and before taking the mutex, because the desktop's hook captures a raw pointer
  // to this object. The desktop is held weakly and may already be gone.
  if (auto desktop = desktop_.lock()) desktop->set_pre_dispatch({});
  std::lock_guard lock(mu_);
  for (auto& p : queue_) {
    // Both marks are needed: settled ends the offering thread's spin, and abandoned ends its wait
    // on the condition variable.
    p->abandoned = true;
    p->settled.store(true);
  }
  cv_.notify_all();
}

bool SimInputHooks::install_keyboard_hook(KeyboardHookProc proc) {
  std::lock_guard lock(mu_);
  // A refused installation leaves a procedure installed earlier in place; a successful one
  // replaces it.
  if (fail_keyboard_) return false;
  keyboard_ = std::move(proc);
  return true;
}

bool SimInputHooks::install_mouse_hook(MouseHookProc proc) {
  std::lock_guard lock(mu_);
  if (fail_mouse_) return false;
  mouse_ = std::move(proc);
  return true;
}

void SimInputHooks::remove_hooks() {
  std::lock_guard lock(mu_);
  keyboard_ = nullptr;
  mouse_ = nullptr;
  // Events still waiting for the hook thread go on without it.
  for (auto& p : queue_) {
    // No verdict is set, so the waiting run_hooks takes its no-answer branch and updates the key
    // state itself.
    p->abandoned = true;
    p->settled.store(true);
  }
  queue_.clear();
  has_input_.store(false);
  cv_.notify_all();
}

void SimInputHooks::drop_keyboard_hook() {
  std::lock_guard lock(mu_);
  // Events already queued stay there; the pump finds no procedure and passes them on. Later key
  // events skip the queue.
  keyboard_ = nullptr;
}

// Runs on the hook thread and drains the queue, including events that arrive while a procedure is
// running.
void SimInputHooks::pump_messages() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    auto pending = queue_.front();
    queue_.pop_front();
    // The flag mirrors whether the queue is empty, so that wait_for_input can poll it without the
    // lock.
    if (queue_.empty()) has_input_.store(false);
    last_event_ns_.store(now_ns(), std::memory_order_relaxed);
    HookVerdict verdict = HookVerdict::pass_on;
    if (auto* key = std::get_if<LowLevelKeyEvent>(&pending->event)) {
      // The procedure is copied and called unlocked: it may then call back into this object, for
      // example key_down, and it survives a removal during the call.
      auto proc = keyboard_;
      lock.unlock();
      if (proc) verdict = proc(*key);
      lock.lock();
    } else {
      auto proc = mouse_;
      lock.unlock();
      if (proc) verdict = proc(std::get<LowLevelMouseEvent>(pending->event));
      lock.lock();
    }
    // The system updates the key state as soon as the hook lets the event through, so the
    // hook thread's next look at it already sees the change.
    if (verdict == HookVerdict::pass_on) apply_state_locked(pending->event);
    // Set after the key state, so a thread released by the verdict already sees the change. The
    // settled flag only ends the spin; the verdict itself is read under the lock.
    pending->verdict = verdict;
    pending->settled.store(true);
    cv_.notify_all();
  }
  // Counts calls, not events: a pump that found the queue empty counts too and releases
  // wait_for_pumps.
  ++pumps_;
  cv_.notify_all();
}

void SimInputHooks::wait_for_input(std::chrono::milliseconds timeout) {
  // Within a burst the next event is usually microseconds away.
  const auto since = std::chrono::nanoseconds(now_ns() - last_event_ns_.load(std::memory_order_relaxed));
  // With the last event 1 ms ago this polls for up to 500 microseconds; with 3 ms it goes straight
  // to the blocking wait. Returning here leaves a pending wake set for the next call.
  if (since < burst_window && spin_until([&] { return has_input_.load(); }, burst_spin)) return;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || woken_; });
  woken_ = false;
}

void SimInputHooks::wake() {
  std::lock_guard lock(mu_);
  // The wake is remembered, so one that comes before the wait starts still ends that wait at once.
  woken_ = true;
  cv_.notify_all();
}

bool SimInputHooks::key_down(VirtualKey vk) const {
  std::lock_guard lock(mu_);
  // A code beyond the table reads as not down.
  return vk < keys_.size() && keys_[vk];
}

void SimInputHooks::attach(const std::shared_ptr<SimDesktop>& desktop) {
  desktop_ = desktop;
  // This route uses run_hooks rather than offer, so the pass-on callbacks are not called; the
  // desktop delivers the event itself. Withheld becomes true, which tells the desktop to swallow
  // it.
  desktop->set_pre_dispatch(
      [this](const SimInputEvent& e) { return run_hooks(hook_view(e)) == HookVerdict::withhold; });
}

// Runs the hooks and then hands an event that was let through to the matching pass-on callback, on
// the caller's thread.
HookVerdict SimInputHooks::offer(std::variant<LowLevelKeyEvent, LowLevelMouseEvent> event) {
  HookVerdict verdict = run_hooks(event);
  if (verdict == HookVerdict::pass_on) {
    std::function<void(const LowLevelKeyEvent&)> keys;
    std::function<void(const LowLevelMouseEvent&)> mouse;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called outside it, so a callback may use this object again.
      keys = pass_keys_;
      mouse = pass_mouse_;
    }
    if (auto* key = std::get_if<LowLevelKeyEvent>(&event)) {
      if (keys) keys(*key);
    } else if (mouse) {
      mouse(std::get<LowLevelMouseEvent>(event));
    }
  }
  return verdict;
}

// Must not be called on the thread that pumps: nobody would answer, and the call would last the
// whole time-out before the event passed.
HookVerdict SimInputHooks::run_hooks(const std::variant<LowLevelKeyEvent, LowLevelMouseEvent>& event) {
  HookVerdict verdict = HookVerdict::pass_on;
  {
    std::unique_lock lock(mu_);
    bool hooked = std::holds_alternative<LowLevelKeyEvent>(event) ? static_cast<bool>(keyboard_) : static_cast<bool>(mouse_);
    if (hooked) {
      auto pending = std::make_shared<Pending>();
      pending->event = event;
      queue_.push_back(pending);
      has_input_.store(true);
      cv_.notify_all();
      // The pump needs this mutex to take the event, so it has to be free during the spin.
      lock.unlock();
      spin_until([&] { return pending->settled.load(); }, answer_spin);
      lock.lock();
      // The predicate is tested before any sleep, so an answer that came during the spin returns
      // at once.
      bool answered = cv_.wait_for(lock, hook_timeout, [&] { return pending->verdict || pending->abandoned; });
      if (answered && pending->verdict) {
        verdict = *pending->verdict;
      } else {
        // The hook took too long (or went away): the system goes on without it.
        std::erase(queue_, pending);
        if (queue_.empty()) has_input_.store(false);
        apply_state_locked(event);
      }
    } else {
      apply_state_locked(event);
    }
  }
  return verdict;
}

// The caller holds the mutex. Key codes outside the table are ignored; button codes are at most 6.
void SimInputHooks::apply_state_locked(const std::variant<LowLevelKeyEvent, LowLevelMouseEvent>& event) {
  if (auto* key = std::get_if<LowLevelKeyEvent>(&event)) {
    if (key->vk < keys_.size()) keys_[key->vk] = key->is_press();
    return;
  }
  if (auto b = button_key(std::get<LowLevelMouseEvent>(event))) keys_[b->first] = b->second;
}

HookVerdict SimInputHooks::offer_key(const LowLevelKeyEvent& event) { return offer(event); }
HookVerdict SimInputHooks::offer_mouse(const LowLevelMouseEvent& event) { return offer(event); }

HookVerdict SimInputHooks::press_key(VirtualKey vk, std::uint32_t flags, std::uintptr_t extra_info) {
  return offer_key(LowLevelKeyEvent{KeyMessage::key_down, vk, 0, flags, 0, extra_info});
}

HookVerdict SimInputHooks::release_key(VirtualKey vk, std::uint32_t flags, std::uintptr_t extra_info) {
  return offer_key(LowLevelKeyEvent{KeyMessage::key_up, vk, 0, flags | key_flag_up, 0, extra_info});
}

// 0 stands for the middle button, 1 and 2 for the side buttons. Another number is still offered to
// the hook but changes no key state.
HookVerdict SimInputHooks::press_button(std::uint16_t side_button, std::uint32_t flags) {
  LowLevelMouseEvent e;
  e.flags = flags;
  if (side_button == 0) {
    e.message = MouseMessage::middle_down;
  } else {
    e.message = MouseMessage::x_down;
    e.mouse_data = std::uint32_t{side_button} << 16;
  }
  return offer_mouse(e);
}

HookVerdict SimInputHooks::release_button(std::uint16_t side_button, std::uint32_t flags) {
  LowLevelMouseEvent e;
  e.flags = flags;
  if (side_button == 0) {
    e.message = MouseMessage::middle_up;
  } else {
    e.message = MouseMessage::x_up;
    e.mouse_data = std::uint32_t{side_button} << 16;
  }
  return offer_mouse(e);
}

// Replaces both callbacks; an empty function means that events of that kind are not reported.
void SimInputHooks::set_pass_on(std::function<void(const LowLevelKeyEvent&)> keys, std::function<void(const LowLevelMouseEvent&)> mouse) {
  std::lock_guard lock(mu_);
  pass_keys_ = std::move(keys);
  pass_mouse_ = std::move(mouse);
}

void SimInputHooks::fail_keyboard_hook(bool fail) {
  std::lock_guard lock(mu_);
  // Affects later installations only; a hook already in place keeps working.
  fail_keyboard_ = fail;
}

void SimInputHooks::fail_mouse_hook(bool fail) {
  std::lock_guard lock(mu_);
  fail_mouse_ = fail;
}

void SimInputHooks::set_key_state(VirtualKey vk, bool down) {
  std::lock_guard lock(mu_);
  // Writes the key table directly, so no hook and no callback sees the change.
  if (vk < keys_.size()) keys_[vk] = down;
}

bool SimInputHooks::keyboard_hook_installed() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(keyboard_);
}

bool SimInputHooks::mouse_hook_installed() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(mouse_);
}

std::uint64_t SimInputHooks::pumps() const {
  std::lock_guard lock(mu_);
  return pumps_;
}

bool SimInputHooks::wait_for_pumps(std::uint64_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mu_);
  // The target counts from this call: with 7 pumps done and n = 2, it waits for the ninth. False
  // means the time ran out first.
  auto target = pumps_ + n;
  return cv_.wait_for(lock, real_timeout, [&] { return pumps_ >= target; });
}

// --- global shortcuts ---

base::Status SimGlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  // A shortcut can be held once, by another application or by this one; registering it a second
  // time here fails as well.
  if (std::ranges::find(taken_, shortcut) != taken_.end() || std::ranges::find(registered_, shortcut) != registered_.end())
    return base::fail("Hot key is already registered.");
  registered_.push_back(shortcut);
  // Only successful changes enter the history, with "+" for registering and "-" for unregistering.
  history_.push_back("+" + describe(shortcut));
  return {};
}

base::Status SimGlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(registered_, shortcut);
  if (it == registered_.end()) return base::fail("Hot key is not registered.");
  registered_.erase(it);
  history_.push_back("-" + describe(shortcut));
  return {};
}

bool SimGlobalShortcuts::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(mu_);
  return std::ranges::find(registered_, shortcut) != registered_.end();
}

void SimGlobalShortcuts::set_handler(ShortcutHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void SimGlobalShortcuts::take_by_other_application(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  // Blocks later registrations only; a shortcut already registered here stays registered and is
  // still delivered.
  taken_.push_back(shortcut);
}

// Returns whether a handler was called: false when the shortcut is not registered or no handler is
// set.
bool SimGlobalShortcuts::deliver(const Shortcut& shortcut, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mu_);
    if (std::ranges::find(registered_, shortcut) == registered_.end()) return false;
    // Called from a copy after the lock is released, so the handler may register or unregister
    // shortcuts itself.
    handler = handler_;
  }
  if (!handler) return false;
  handler(shortcut, state);
  return true;
}

bool SimGlobalShortcuts::press(const Shortcut& shortcut) { return deliver(shortcut, ShortcutState::pressed); }
bool SimGlobalShortcuts::release(const Shortcut& shortcut) { return deliver(shortcut, ShortcutState::released); }

std::vector<Shortcut> SimGlobalShortcuts::registered() const {
  std::lock_guard lock(mu_);
  // Returns a copy in order of registration, which later changes do not touch.
  return registered_;
}

std::vector<std::string> SimGlobalShortcuts::history() const {
  std::lock_guard lock(mu_);
  return history_;
}

}  // namespace morvane::platform::sim
