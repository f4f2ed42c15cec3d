#pragma once
// Simulated low-level hooks and global shortcuts.
//
// SimInputHooks models how input enters the system: offer_key / offer_mouse is the moment a
// physical (or synthesised) event arrives. With a hook installed, the event waits until the
// hook thread's pump_messages has run the hook procedure on it; an event the procedure passes
// on (or any event while no hook is installed) updates the asynchronous key state and then
// goes on to the desktop (the pass-on sinks, or SimDesktop when attached). A procedure that
// does not answer within the system's hook time-out is skipped and the event passes on.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/hooks.hpp"

namespace morvane::platform::sim {

class SimDesktop;

class SimInputHooks final : public InputHooks {
 public:
  SimInputHooks() = default;
  ~SimInputHooks() override;

  // InputHooks
  bool install_keyboard_hook(KeyboardHookProc proc) override;
  bool install_mouse_hook(MouseHookProc proc) override;
  void remove_hooks() override;
  void pump_messages() override;
  void wait_for_input(std::chrono::milliseconds timeout) override;
  void wake() override;
  bool key_down(VirtualKey vk) const override;

  // An event enters the system. Returns what the hook decided (pass_on when there is none).
  // Must not be called from the thread that pumps the hooks.
  HookVerdict offer_key(const LowLevelKeyEvent& event);
  HookVerdict offer_mouse(const LowLevelMouseEvent& event);

  // Shorthands for a physical key or button: press, release, or both.
  HookVerdict press_key(VirtualKey vk, std::uint32_t flags = 0, std::uintptr_t extra_info = 0);
  HookVerdict release_key(VirtualKey vk, std::uint32_t flags = 0, std::uintptr_t extra_info = 0);
  // Middle button is 0, side buttons 1 and 2 (any number for odd devices).
  HookVerdict press_button(std::uint16_t side_button, std::uint32_t flags = 0);
  HookVerdict release_button(std::uint16_t side_button, std::uint32_t flags = 0);

  // Puts these hooks in front of the desktop: every event submitted to it is offered here first
  // and reaches its focused control only when passed on. Detached again on destruction.
  void attach(const std::shared_ptr<SimDesktop>& desktop);

  // Where passed-on events go when no desktop is attached.
  void set_pass_on(std::function<void(const LowLevelKeyEvent&)> keys, std::function<void(const LowLevelMouseEvent&)> mouse);

  // Makes the next installs fail (as when the system refuses a hook).
  void fail_keyboard_hook(bool fail);
  void fail_mouse_hook(bool fail);
  // The system takes the keyboard hook away without telling its owner, as Windows does with a
  // procedure that kept missing the hook time-out: key events go on without it from now on.
  void drop_keyboard_hook();
  // Sets the asynchronous key state directly: a transition the hooks never see.
  void set_key_state(VirtualKey vk, bool down);

  bool keyboard_hook_installed() const;
  bool mouse_hook_installed() const;
  // Number of completed pump_messages calls; lets a test wait until the loop went round.
  std::uint64_t pumps() const;
  // Blocks until `n` more pumps completed after the call, or `real_timeout` passed.
  bool wait_for_pumps(std::uint64_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(5)) const;

  // How long a hook procedure may take before the system passes the event on without it.
  static constexpr std::chrono::milliseconds hook_timeout{2000};

 private:
  struct Pending {
    std::variant<LowLevelKeyEvent, LowLevelMouseEvent> event;
    std::optional<HookVerdict> verdict;
    bool abandoned = false;
    std::atomic<bool> settled{false};  // verdict or abandoned is set: a spinning waiter may look
  };
  HookVerdict offer(std::variant<LowLevelKeyEvent, LowLevelMouseEvent> event);
  HookVerdict run_hooks(const std::variant<LowLevelKeyEvent, LowLevelMouseEvent>& event);
  void apply_state_locked(const std::variant<LowLevelKeyEvent, LowLevelMouseEvent>& event);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  KeyboardHookProc keyboard_;
  MouseHookProc mouse_;
  bool fail_keyboard_ = false;
  bool fail_mouse_ = false;
  bool woken_ = false;
  std::deque<std::shared_ptr<Pending>> queue_;
  // Lock-free views for the short spins that keep a burst of events (typed text) from paying a
  // thread wake-up per event in each direction.
  std::atomic<bool> has_input_{false};
  std::atomic<std::int64_t> last_event_ns_{0};
  std::array<bool, 256> keys_{};
  std::uint64_t pumps_ = 0;
  std::function<void(const LowLevelKeyEvent&)> pass_keys_;
  std::function<void(const LowLevelMouseEvent&)> pass_mouse_;
  std::weak_ptr<SimDesktop> desktop_;
};

// Global shortcuts with other applications that may hold some of them already.
class SimGlobalShortcuts final : public GlobalShortcuts {
 public:
  base::Status register_shortcut(const Shortcut& shortcut) override;
  base::Status unregister_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) const override;
  void set_handler(ShortcutHandler handler) override;

  // Another application holds this accelerator: registering it fails.
  void take_by_other_application(const Shortcut& shortcut);
  // The user presses or releases the accelerator. Returns whether it reached our handler.
  bool press(const Shortcut& shortcut);
  bool release(const Shortcut& shortcut);

  std::vector<Shortcut> registered() const;
  // Every successful register and unregister in order, as "+" or "-" then modifiers and key.
  std::vector<std::string> history() const;

 private:
  bool deliver(const Shortcut& shortcut, ShortcutState state);
  mutable std::mutex mu_;
  std::vector<Shortcut> registered_;
  std::vector<Shortcut> taken_;
  std::vector<std::string> history_;
  ShortcutHandler handler_;
};

}  // namespace morvane::platform::sim
