#pragma once
// The dictation hotkey as text: raw triggers (one key or mouse button the raw listener watches
// itself) and everything else, which is an accelerator for the global-shortcut side. Also the
// virtual-key code each trigger is watched by, and the Swedish names users see.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace morvane::hotkey {

struct HotkeyTrigger {
  enum class Kind : std::uint8_t { Fn, RightCtrl, RightAlt, Keycode, Mouse, NamedKey };
  Kind kind = Kind::RightCtrl;
  // Keycode: the virtual-key code; Mouse: the button number; NamedKey: the key-name index.
  std::uint16_t value = 0;

  static HotkeyTrigger fn() { return {Kind::Fn, 0}; }
  static HotkeyTrigger right_ctrl() { return {Kind::RightCtrl, 0}; }
  static HotkeyTrigger right_alt() { return {Kind::RightAlt, 0}; }
  static HotkeyTrigger keycode(std::uint16_t vk) { return {Kind::Keycode, vk}; }
  static HotkeyTrigger mouse(std::uint8_t button) { return {Kind::Mouse, button}; }
  static HotkeyTrigger named_key(std::uint16_t index) { return {Kind::NamedKey, index}; }

  friend bool operator==(const HotkeyTrigger&, const HotkeyTrigger&) = default;
};

// The raw key names, in their fixed order: a NamedKey trigger holds an index into this table.
inline constexpr std::size_t raw_key_name_count = 105;
extern const std::array<std::string_view, raw_key_name_count> raw_key_names;

// The trigger a hotkey text names, or nullopt when the text is an accelerator.
std::optional<HotkeyTrigger> parse_raw_hotkey(std::string_view text);

// The virtual-key code the listener compares key events with; nullopt for triggers without one.
std::optional<std::uint32_t> trigger_virtual_key(const HotkeyTrigger& trigger);

// The Swedish display text of a trigger ("Höger Ctrl", "Musknapp 4", "Tangent 255").
std::string describe_trigger(const HotkeyTrigger& trigger);

// The display text of any hotkey text: a raw trigger's Swedish name, an accelerator unchanged.
std::string describe_hotkey(std::string_view hotkey);

// The canonical text that parse_raw_hotkey reads back as the same trigger ("key:65", "mouse:4").
std::string trigger_hotkey_text(const HotkeyTrigger& trigger);

// The printable form log lines show: "RightCtrl", "Keycode(65)", "Mouse(4)", "NamedKey(64)".
std::string printable(const HotkeyTrigger& trigger);
// "None" or "Some(<printable>)".
std::string printable(const std::optional<HotkeyTrigger>& trigger);

}  // namespace morvane::hotkey

template <>
struct fmt::formatter<morvane::hotkey::HotkeyTrigger> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const morvane::hotkey::HotkeyTrigger& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(morvane::hotkey::printable(t), ctx);
  }
};
