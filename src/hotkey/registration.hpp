#pragma once
// Making one hotkey text the dictation trigger, and the conflict probe. A raw trigger goes to
// the raw listener; any other text is an accelerator ("ctrl+shift+d") registered system-wide.
// At most one of the two sources is armed at any time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hotkey/listener.hpp"
#include "hotkey/press.hpp"
#include "platform/hooks.hpp"

namespace morvane::hotkey {

inline constexpr std::string_view hotkey_log_target = "morvane_deradez_desktop::hotkey";

// Accelerator texts: modifiers and one key joined by "+", any letter case, blanks around the
// parts ignored. Modifiers: ctrl/control, alt/option, shift, super/meta/win/cmd/command, and
// commandorcontrol/cmdorctrl (Ctrl here). Keys: letters, digits, F1 to F24, named keys such as
// space, enter, tab, esc, arrows, home, end, pageup, numpad0 to numpad9, and punctuation.
base::Result<platform::Shortcut> parse_accelerator(std::string_view text);

// The registered accelerator and the operations on it. One per application.
class HotkeyRegistration {
 public:
  HotkeyRegistration(RawListener& listener, std::shared_ptr<platform::GlobalShortcuts> shortcuts);

  // Makes `text` the active dictation trigger. Errors: "invalid hotkey '{}': {}" and
  // "registering hotkey '{}' failed: {}", with the text as passed in.
  base::Status register_hotkey(std::shared_ptr<HotkeyController> controller, std::string_view text);

  // The global-shortcut handler: only the registered dictation accelerator counts. `controller`
  // is the application's, null when it has none yet.
  void on_global_shortcut(std::shared_ptr<HotkeyController> controller, const platform::Shortcut& shortcut,
                          platform::ShortcutState state);

  // Whether `text` would collide: empty, {"invalid"} or {"in_use"}. A trial registration is
  // undone at once.
  std::vector<std::string> capture_hotkey_conflicts(std::string_view text);

  std::optional<platform::Shortcut> registered_shortcut() const;

 private:
  void unregister_current();

  RawListener& listener_;
  std::shared_ptr<platform::GlobalShortcuts> shortcuts_;
  mutable std::mutex mu_;
  std::optional<platform::Shortcut> registered_;
};

// {"conflicts": [...]}
json::Value conflicts_json(const std::vector<std::string>& conflicts);

}  // namespace morvane::hotkey
