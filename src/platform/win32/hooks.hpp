#pragma once
// Low-level keyboard and mouse hooks (WH_KEYBOARD_LL, WH_MOUSE_LL) on the installing thread's
// message pump, and RegisterHotKey accelerators with release detection on a thread of their own.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/hooks.hpp"
#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

class Win32InputHooks final : public InputHooks {
 public:
  Win32InputHooks();
  ~Win32InputHooks() override;

  bool install_keyboard_hook(KeyboardHookProc proc) override;
  bool install_mouse_hook(MouseHookProc proc) override;
  void remove_hooks() override;
  void pump_messages() override;
  void wait_for_input(std::chrono::milliseconds timeout) override;
  void wake() override;
  bool key_down(VirtualKey vk) const override;

  // For the hook procedures (they find the instance through the installing thread).
  HookVerdict on_key(const LowLevelKeyEvent& e);
  HookVerdict on_mouse(const LowLevelMouseEvent& e);

 private:
  Handle wake_event_;
  HHOOK keyboard_hook_ = nullptr;
  HHOOK mouse_hook_ = nullptr;
  KeyboardHookProc keyboard_;
  MouseHookProc mouse_;
};

class Win32GlobalShortcuts final : public GlobalShortcuts {
 public:
  Win32GlobalShortcuts();
  ~Win32GlobalShortcuts() override;

  base::Status register_shortcut(const Shortcut& shortcut) override;
  base::Status unregister_shortcut(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) const override;
  void set_handler(ShortcutHandler handler) override;

  // How often a pressed accelerator's key is looked at until it is let go.
  static constexpr unsigned release_poll_ms = 15;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace morvane::platform::win32
