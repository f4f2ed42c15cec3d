#pragma once
// Low-level keyboard and mouse hooks, and system-wide accelerators.
//
// InputHooks is the seam behind a listener thread of our own: that thread installs the hooks,
// then drives a message-pump loop (pump_messages, then wait_for_input). The system calls the
// hook procedures on that same thread while it pumps, and holds the event until the procedure
// answers whether the event is withheld from every other application or passed on. A hook
// procedure must answer at once: a slow one makes the system drop the hook.
//
// GlobalShortcuts registers accelerators (a modifier set and a key) with the system and reports
// their presses and releases.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.hpp"

namespace morvane::platform {

// Virtual-key codes are those of the Windows keyboard model on every backend.
using VirtualKey = std::uint32_t;

enum class HookVerdict : std::uint8_t { pass_on, withhold };

// Keyboard messages as the low-level keyboard hook sees them.
enum class KeyMessage : std::uint32_t {
  key_down = 0x100,
  key_up = 0x101,
  sys_key_down = 0x104,  // with Alt held, or F10
  sys_key_up = 0x105,
};

// Bits of LowLevelKeyEvent::flags.
inline constexpr std::uint32_t key_flag_extended = 0x01;
inline constexpr std::uint32_t key_flag_lower_il_injected = 0x02;
inline constexpr std::uint32_t key_flag_injected = 0x10;  // synthesised by some program (any program)
inline constexpr std::uint32_t key_flag_alt_down = 0x20;
inline constexpr std::uint32_t key_flag_up = 0x80;

struct LowLevelKeyEvent {
  KeyMessage message = KeyMessage::key_down;
  VirtualKey vk = 0;
  std::uint32_t scan_code = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;          // the system's millisecond tick of the event
  std::uintptr_t extra_info = 0;   // what the synthesising program put there (see input.hpp's marker)

  bool injected() const { return (flags & key_flag_injected) != 0; }
  bool is_press() const { return message == KeyMessage::key_down || message == KeyMessage::sys_key_down; }
  bool is_release() const { return message == KeyMessage::key_up || message == KeyMessage::sys_key_up; }
};

// Mouse messages as the low-level mouse hook sees them.
enum class MouseMessage : std::uint32_t {
  move = 0x200,
  left_down = 0x201,
  left_up = 0x202,
  right_down = 0x204,
  right_up = 0x205,
  middle_down = 0x207,
  middle_up = 0x208,
  wheel = 0x20A,
  x_down = 0x20B,  // side buttons: the button number (1, 2, ...) is the high word of mouse_data
  x_up = 0x20C,
  hwheel = 0x20E,
};

// Bits of LowLevelMouseEvent::flags.
inline constexpr std::uint32_t mouse_flag_injected = 0x01;
inline constexpr std::uint32_t mouse_flag_lower_il_injected = 0x02;

struct LowLevelMouseEvent {
  MouseMessage message = MouseMessage::move;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t mouse_data = 0;  // side-button number or wheel delta in the high word
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra_info = 0;

  bool injected() const { return (flags & mouse_flag_injected) != 0; }
};

using KeyboardHookProc = std::function<HookVerdict(const LowLevelKeyEvent&)>;
using MouseHookProc = std::function<HookVerdict(const LowLevelMouseEvent&)>;

class InputHooks {
 public:
  virtual ~InputHooks() = default;

  // Installs the hook for the calling thread's run loop; false when the system refused it. A
  // second install replaces the first procedure.
  virtual bool install_keyboard_hook(KeyboardHookProc proc) = 0;
  virtual bool install_mouse_hook(MouseHookProc proc) = 0;
  // Removes both hooks (called by the installing thread before it ends).
  virtual void remove_hooks() = 0;

  // Handles everything queued for the calling thread; the hook procedures run inside this call.
  virtual void pump_messages() = 0;
  // Sleeps until input or a message is queued for the thread, wake() is called, or `timeout`
  // passed, whichever is first.
  virtual void wait_for_input(std::chrono::milliseconds timeout) = 0;
  // Ends a wait_for_input at once (from any thread).
  virtual void wake() = 0;

  // Whether the key (or mouse button: 1 left, 2 right, 4 middle, 5 and 6 side) is down right now,
  // as the system's asynchronous key state says.
  virtual bool key_down(VirtualKey vk) const = 0;
};

// Modifier bits of an accelerator.
inline constexpr std::uint32_t shortcut_alt = 0x1;
inline constexpr std::uint32_t shortcut_ctrl = 0x2;
inline constexpr std::uint32_t shortcut_shift = 0x4;
inline constexpr std::uint32_t shortcut_super = 0x8;

struct Shortcut {
  std::uint32_t modifiers = 0;
  VirtualKey key = 0;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState : std::uint8_t { pressed, released };

using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Makes the accelerator reach the handler from now on. Fails with the system's text, for
  // example when another application holds it or it is registered already.
  virtual base::Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual base::Status unregister_shortcut(const Shortcut& shortcut) = 0;
  virtual bool is_registered(const Shortcut& shortcut) const = 0;
  // Set once at start-up; called for every registered accelerator's press and release, on the
  // thread that delivers the system's events.
  virtual void set_handler(ShortcutHandler handler) = 0;
};

}  // namespace morvane::platform
