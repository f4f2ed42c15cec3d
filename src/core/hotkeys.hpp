#pragma once
// The application's dictation hotkey: one raw listener (keys, chords of raw keys, mouse buttons)
// and one accelerator registration, both driving the shared controller. Held in the
// application's state registry, beside the controller; it holds only a weak reference to it
// so that neither keeps the other alive.

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "framework/app.hpp"
#include "hotkey/listener.hpp"
#include "hotkey/registration.hpp"
#include "platform/hooks.hpp"

namespace morvane::core {

class DictationController;

class DictationHotkeys {
 public:
  explicit DictationHotkeys(const std::shared_ptr<DictationController>& controller);
  // Disarms the listener (which holds a controller reference while armed) and joins its thread.
  ~DictationHotkeys();
  DictationHotkeys(const DictationHotkeys&) = delete;
  DictationHotkeys& operator=(const DictationHotkeys&) = delete;

  // Makes `text` the dictation trigger (see hotkey::HotkeyRegistration::register_hotkey).
  base::Status register_hotkey(std::string_view text);
  void on_global_shortcut(const platform::Shortcut& shortcut, platform::ShortcutState state);

  hotkey::RawListener& listener() { return listener_; }
  hotkey::HotkeyRegistration& registration() { return registration_; }

 private:
  std::weak_ptr<DictationController> controller_;
  hotkey::RawListener listener_;
  hotkey::HotkeyRegistration registration_;
};

// Builds the hotkeys for the controller, keeps them in the application's state registry and
// registers the hotkey of the current settings; a failed registration is logged
// ("initial hotkey registration failed: {:#}") and the application goes on without a trigger.
std::shared_ptr<DictationHotkeys> install_dictation_hotkeys(const framework::AppHandle& app,
                                                            const std::shared_ptr<DictationController>& controller);

// The global-shortcut plugin's handler: hands the event to the application's hotkeys, if any.
void on_global_shortcut(const framework::AppHandle& app, const platform::Shortcut& shortcut,
                        platform::ShortcutState state);

}  // namespace morvane::core
