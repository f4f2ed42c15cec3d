/*
 * Converts raw triggers between their forms: the hotkey text, the trigger value, the Windows
 * virtual-key code, a Swedish label for display and a plain diagnostic form. Parsing yields a
 * trigger or nothing, and nothing tells callers such as describe_hotkey that the text is not a raw
 * trigger. Named keys are carried as an index into one shared name table, which the parser
 * searches and the other conversions read back. Apart from that constant table there is no shared
 * state, so the functions can be called in any order.
 */
#include "hotkey/trigger.hpp"

#include <utility>

#include "base/unicode.hpp"

namespace morvane::hotkey {

// An entry's position is the value a named-key trigger carries: "Alt" is 0 and "AltGr" is 1.
// Reordering changes what a numeric index means, whereas the "namekey:" text spells the name and
// does not depend on position.
const std::array<std::string_view, raw_key_name_count> raw_key_names = {
    "Alt",         "AltGr",        "Backspace",     "CapsLock",   "ControlLeft", "ControlRight", "Delete",
    "DownArrow",   "End",          "Escape",        "F1",         "F2",          "F3",           "F4",
    "F5",          "F6",           "F7",            "F8",         "F9",          "F10",          "F11",
    "F12",         "Home",         "LeftArrow",     "MetaLeft",   "MetaRight",   "PageDown",     "PageUp",
    "Return",      "RightArrow",   "ShiftLeft",     "ShiftRight", "Space",       "Tab",          "UpArrow",
    "PrintScreen", "ScrollLock",   "Pause",         "NumLock",    "BackQuote",   "Num1",         "Num2",
    "Num3",        "Num4",         "Num5",          "Num6",       "Num7",        "Num8",         "Num9",
    "Num0",        "Minus",        "Equal",         "KeyQ",       "KeyW",        "KeyE",         "KeyR",
    "KeyT",        "KeyY",         "KeyU",          "KeyI",       "KeyO",        "KeyP",         "LeftBracket",
    "RightBracket", "KeyA",        "KeyS",          "KeyD",       "KeyF",        "KeyG",         "KeyH",
    "KeyJ",        "KeyK",         "KeyL",          "SemiColon",  "Quote",       "BackSlash",    "IntlBackslash",
    "KeyZ",        "KeyX",         "KeyC",          "KeyV",       "KeyB",        "KeyN",         "KeyM",
    "Comma",       "Dot",          "Slash",         "Insert",     "KpReturn",    "KpMinus",      "KpPlus",
    "KpMultiply",  "KpDivide",     "Kp0",           "Kp1",        "Kp2",         "Kp3",          "Kp4",
    "Kp5",         "Kp6",          "Kp7",           "Kp8",        "Kp9",         "KpDelete",     "Function",
};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }


// An optional single "+" then one or more ASCII digits and nothing else, at most `max`.
std::optional<std::uint32_t> parse_unsigned(std::string_view s, std::uint32_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Leading zeros are accepted, so "065" gives 65. The sum is 64 bits wide and is checked after
  // each digit, so it cannot wrap before the limit stops it.
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;  // also keeps long digit runs from overflowing
  }
  return static_cast<std::uint32_t>(v);
}

// Compares names exactly as the table spells them, including case. The regular families are
// computed first and the rest are looked up.
std::optional<std::uint32_t> name_virtual_key(std::string_view name) {
  if (name.size() == 4 && name.starts_with("Key") && is_upper(name[3])) return static_cast<std::uint32_t>(name[3]);
  // The length test keeps "NumLock" out of this branch; it is found in the table below. "Num1"
  // gives 49, the code of the character "1".
  if (name.size() == 4 && name.starts_with("Num") && is_digit(name[3])) return static_cast<std::uint32_t>(name[3]);
  // The numeric keypad has its own codes, starting at 96: "Kp7" gives 103, while "Num7" gives 55.
  if (name.size() == 3 && name.starts_with("Kp") && is_digit(name[2])) return 96u + static_cast<std::uint32_t>(name[2] - '0');
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' && is_digit(name[1])) {
    // "F1" gives 112 and "F12" gives 123. Higher function keys have no name here but can still be
    // written by number, as in "key:124" for F13.
    if (auto n = parse_unsigned(name.substr(1), 12); n && *n >= 1) return 111u + *n;
  }
  // Different names can share a code: "Return" and "KpReturn" are both 13, "Delete" and "KpDelete"
  // both 46. The code alone therefore cannot tell those keys apart.
  static constexpr std::pair<std::string_view, std::uint32_t> table[] = {
      {"Alt", 164},          {"AltGr", 165},        {"Backspace", 8},       {"CapsLock", 20},
      {"ControlLeft", 162},  {"ControlRight", 163}, {"Delete", 46},         {"DownArrow", 40},
      {"End", 35},           {"Escape", 27},        {"Home", 36},           {"LeftArrow", 37},
      {"MetaLeft", 91},      {"MetaRight", 92},     {"PageDown", 34},       {"PageUp", 33},
      {"Return", 13},        {"RightArrow", 39},    {"ShiftLeft", 160},     {"ShiftRight", 161},
      {"Space", 32},         {"Tab", 9},            {"UpArrow", 38},        {"PrintScreen", 44},
      {"ScrollLock", 145},   {"Pause", 19},         {"NumLock", 144},       {"BackQuote", 192},
      {"Minus", 189},        {"Equal", 187},        {"LeftBracket", 219},   {"RightBracket", 221},
      {"SemiColon", 186},    {"Quote", 222},        {"BackSlash", 220},     {"IntlBackslash", 226},
      {"Comma", 188},        {"Dot", 190},          {"Slash", 191},         {"Insert", 45},
      {"KpReturn", 13},      {"KpMinus", 109},      {"KpPlus", 107},        {"KpMultiply", 106},
      {"KpDivide", 111},     {"KpDelete", 46},
  };
  for (const auto& [n, vk] : table)
    if (n == name) return vk;
  return std::nullopt;  // "Function"
}

// Labels a virtual-key code in Swedish. These labels are for display only: parse_raw_hotkey does
// not read them back.
std::string describe_keycode(std::uint32_t n) {
  // For the digits and the letters A to Z the code equals the ASCII character, so 65 is shown as
  // "A".
  if ((n >= 48 && n <= 57) || (n >= 65 && n <= 90)) return std::string(1, static_cast<char>(n));
  if (n >= 96 && n <= 105) return fmt::format("Num {}", n - 96);
  // 112 is shown as "F1" and 135 as "F24", a wider range than the named keys cover.
  if (n >= 112 && n <= 135) return fmt::format("F{}", n - 111);
  switch (n) {
    case 8: return "Backsteg";
    case 9: return "Tabb";
    case 13: return "Retur";
    case 19: return "Pause";
    case 20: return "Caps Lock";
    case 27: return "Esc";
    case 32: return "Blanksteg";
    case 33: return "Page Up";
    case 34: return "Page Down";
    case 35: return "End";
    case 36: return "Home";
    case 37: return "Vänster piltangent";
    case 38: return "Uppåtpil";
    case 39: return "Höger piltangent";
    case 40: return "Nedåtpil";
    case 44: return "Print Screen";
    case 45: return "Insert";
    case 46: return "Delete";
    case 91: return "Vänster Win";
    case 92: return "Höger Win";
    case 106: return "Num *";
    case 107: return "Num +";
    case 109: return "Num -";
    case 110: return "Num ,";
    case 111: return "Num /";
    case 144: return "Num Lock";
    case 145: return "Scroll Lock";
    case 160: return "Vänster Shift";
    case 161: return "Höger Shift";
    case 162: return "Vänster Ctrl";
    case 163: return "Höger Ctrl";
    case 164: return "Vänster Alt";
    case 165: return "Höger Alt";
    case 186: return ";";
    case 187: return "=";
    case 188: return ",";
    case 189: return "-";
    case 190: return ".";
    case 191: return "/";
    case 192: return "`";
    case 219: return "[";
    case 220: return "\\";
    case 221: return "]";
    case 222: return "'";
    case 226: return "<";
    // Codes without a label still get a distinct text, for example "Tangent 200".
    default: return fmt::format("Tangent {}", n);
  }
}

std::string describe_named_key(std::uint16_t index) {
  // An index past the table is shown as a number instead of being read out of bounds.
  if (index >= raw_key_names.size()) return fmt::format("Tangent {}", index);
  std::string_view name = raw_key_names[index];
  if (name.size() == 4 && name.starts_with("Key") && is_upper(name[3])) return std::string(1, name[3]);
  if (name.size() == 4 && name.starts_with("Num") && is_digit(name[3])) return std::string(1, name[3]);
  // Lists only names whose label differs from the name. Others, such as "Home" or "AltGr", fall
  // through and are shown as they stand.
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"Backspace", "Backsteg"},
      {"ControlLeft", "Vänster Ctrl"},
      {"ControlRight", "Höger Ctrl"},
      {"DownArrow", "Nedåtpil"},
      {"Escape", "Esc"},
      {"LeftArrow", "Vänster piltangent"},
      {"MetaLeft", "Vänster Win"},
      {"MetaRight", "Höger Win"},
      {"Return", "Retur"},
      {"RightArrow", "Höger piltangent"},
      {"ShiftLeft", "Vänster Shift"},
      {"ShiftRight", "Höger Shift"},
      {"Space", "Blanksteg"},
      {"Tab", "Tabb"},
      {"UpArrow", "Uppåtpil"},
  };
  for (const auto& [n, text] : table)
    if (n == name) return std::string(text);
  return std::string(name);
}

}  // namespace

// Accepts fixed aliases and three numbered or named prefixes, ignoring ASCII case and surrounding
// blanks. An empty result means "not a raw trigger", after which register_hotkey tries the same
// text as an accelerator.
std::optional<HotkeyTrigger> parse_raw_hotkey(std::string_view text) {
  std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string lower = unicode::ascii_lower(trimmed);

  if (lower == "fn" || lower == "globe" || lower == "function") return HotkeyTrigger::fn();
  if (lower == "rightctrl" || lower == "right_ctrl" || lower == "ctrl_right") return HotkeyTrigger::right_ctrl();
  if (lower == "rightalt" || lower == "right_alt" || lower == "alt_right" || lower == "altgr")
    return HotkeyTrigger::right_alt();

  // A view of the local lowercase copy, valid until the function returns; taking substrings of it
  // copies nothing.
  std::string_view low = lower;
  if (low.starts_with("key:")) {
    // The limit matches the 16-bit cast below, so "key:70000" is refused rather than cut down to
    // another key. Blanks after the colon are refused too, unlike after "namekey:".
    auto n = parse_unsigned(low.substr(4), 65535);
    if (!n) return std::nullopt;
    return HotkeyTrigger::keycode(static_cast<std::uint16_t>(*n));
  }
  if (low.starts_with("mouse:")) {
    auto n = parse_unsigned(low.substr(6), 255);
    // Button numbers start at 2, so "mouse:1" is no trigger. The upper limit of 255 keeps the
    // 8-bit cast exact.
    if (!n || *n < 2) return std::nullopt;
    return HotkeyTrigger::mouse(static_cast<std::uint8_t>(*n));
  }
  // The prefix is matched in the lowercase copy but cut from the original. Lowercasing ASCII keeps
  // the length, so offset 8 is the end of the prefix in both.
  if (low.starts_with("namekey:")) {
    // The name keeps the letter case as typed; the comparison ignores ASCII case.
    std::string_view name = unicode::trim(trimmed.substr(8));
    if (name.empty()) return std::nullopt;
    for (std::size_t i = 0; i < raw_key_names.size(); ++i)
      if (unicode::ascii_iequals(name, raw_key_names[i])) return HotkeyTrigger::named_key(static_cast<std::uint16_t>(i));
    return std::nullopt;
  }
  return std::nullopt;
}

// An empty result means that the trigger has no virtual key, as for Fn and for the named key
// "Function".
std::optional<std::uint32_t> trigger_virtual_key(const HotkeyTrigger& trigger) {
  using K = HotkeyTrigger::Kind;
  switch (trigger.kind) {
    case K::Fn: return std::nullopt;
    case K::RightCtrl: return 163;
    case K::RightAlt: return 165;
    // Passed on unchanged, so the result can be larger than 255, the top of the virtual-key range.
    case K::Keycode: return trigger.value;
    case K::Mouse:
      // Middle and the two side buttons have virtual keys 4, 5 and 6. Numbers from 5 up parse as
      // triggers but have no key.
      switch (trigger.value) {
        case 2: return 4;
        case 3: return 5;
        case 4: return 6;
        default: return std::nullopt;
      }
    case K::NamedKey:
      if (trigger.value >= raw_key_names.size()) return std::nullopt;
      return name_virtual_key(raw_key_names[trigger.value]);
  }
  return std::nullopt;
}

std::string describe_trigger(const HotkeyTrigger& trigger) {
  using K = HotkeyTrigger::Kind;
  switch (trigger.kind) {
    case K::Fn: return "Fn \U0001F310";
    case K::RightCtrl: return "Höger Ctrl";
    case K::RightAlt: return "Höger Alt";
    // Only button 2 has a name of its own; button 4 is shown as "Musknapp 4".
    case K::Mouse: return trigger.value == 2 ? std::string("Mittenknapp") : fmt::format("Musknapp {}", trigger.value);
    case K::Keycode: return describe_keycode(trigger.value);
    case K::NamedKey: return describe_named_key(trigger.value);
  }
  // Reached only if the kind is none of the cases above.
  return {};
}

// Text that is not a raw trigger is returned unchanged: "key:65" becomes "A", while "ctrl+shift+d"
// stays as written.
std::string describe_hotkey(std::string_view hotkey) {
  if (auto trigger = parse_raw_hotkey(hotkey)) return describe_trigger(*trigger);
  return std::string(hotkey);
}

// The reverse of parse_raw_hotkey, giving one spelling per trigger: "globe" parses to Fn and comes
// back as "fn", "AltGr" comes back as "right_alt".
std::string trigger_hotkey_text(const HotkeyTrigger& trigger) {
  using K = HotkeyTrigger::Kind;
  switch (trigger.kind) {
    case K::Fn: return "fn";
    case K::RightCtrl: return "right_ctrl";
    case K::RightAlt: return "right_alt";
    case K::Keycode: return fmt::format("key:{}", trigger.value);
    case K::Mouse: return fmt::format("mouse:{}", trigger.value);
    case K::NamedKey:
      // This text does not parse back, because the table has no key called "Unknown".
      if (trigger.value >= raw_key_names.size()) return "namekey:Unknown";
      return fmt::format("namekey:{}", raw_key_names[trigger.value]);
  }
  return {};
}

std::string printable(const HotkeyTrigger& trigger) {
  using K = HotkeyTrigger::Kind;
  switch (trigger.kind) {
    case K::Fn: return "Fn";
    case K::RightCtrl: return "RightCtrl";
    case K::RightAlt: return "RightAlt";
    case K::Keycode: return fmt::format("Keycode({})", trigger.value);
    case K::Mouse: return fmt::format("Mouse({})", trigger.value);
    // Prints the table index, not the key name: "namekey:AltGr" appears as "NamedKey(1)".
    case K::NamedKey: return fmt::format("NamedKey({})", trigger.value);
  }
  return {};
}

// Wraps the plain form so that an absent trigger is visible too: "Some(Keycode(65))" or "None".
std::string printable(const std::optional<HotkeyTrigger>& trigger) {
  return trigger ? fmt::format("Some({})", printable(*trigger)) : std::string("None");
}

}  // namespace morvane::hotkey
