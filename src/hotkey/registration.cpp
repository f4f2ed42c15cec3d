/*
 * Makes a hotkey text the active trigger, either by arming the raw listener or by parsing an
 * accelerator and registering it with the system. The shortcut registered last is kept under a
 * mutex; shortcut events are compared with it before they reach the press and release rules, and
 * the conflict probe consults it before trying a registration of its own. Changing the trigger
 * disarms one source before the other is armed.
 */
#include "hotkey/registration.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/unicode.hpp"

namespace morvane::hotkey {
namespace {

using platform::Shortcut;

// Changes ASCII letters only; other bytes, including those of UTF-8 sequences, pass through as
// they are.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint32_t> modifier_bit(std::string_view t) {
  if (t == "ctrl" || t == "control" || t == "commandorcontrol" || t == "cmdorctrl" || t == "cmdorcontrol" ||
      t == "commandorctrl")
    return platform::shortcut_ctrl;
  if (t == "alt" || t == "option") return platform::shortcut_alt;
  if (t == "shift") return platform::shortcut_shift;
  if (t == "super" || t == "meta" || t == "win" || t == "cmd" || t == "command") return platform::shortcut_super;
  return std::nullopt;
}

// Expects a trimmed, lowercased token and returns a Windows virtual-key code. Letters and digits
// have the code of their uppercase ASCII character, so "d" gives 68 and "7" gives 55.
std::optional<std::uint32_t> key_code(std::string_view t) {
  if (t.size() == 1) {
    char c = t[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);
    switch (c) {
      case ';': return 186;
      case '=': return 187;
      case ',': return 188;
      case '-': return 189;
      case '.': return 190;
      case '/': return 191;
      case '`': return 192;
      case '[': return 219;
      case '\\': return 220;
      case ']': return 221;
      case '\'': return 222;
      default: return std::nullopt;
    }
  }
  // "keya" and "digit1" forms.
  if (t.size() == 4 && t.starts_with("key") && t[3] >= 'a' && t[3] <= 'z') return static_cast<std::uint32_t>(t[3] - 'a' + 'A');
  if (t.size() == 6 && t.starts_with("digit") && t[5] >= '0' && t[5] <= '9') return static_cast<std::uint32_t>(t[5]);
  // A lone "f" has already been returned as the letter, so at least one character follows here.
  if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f') {
    std::uint32_t n = 0;
    for (char c : t.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // The first digit may not be zero, which refuses "f05". "f5" gives 116 and "f24" gives 135;
    // "f25" is refused.
    if (t[1] != '0' && n >= 1 && n <= 24) return 111 + n;
    return std::nullopt;
  }
  if (t.size() == 7 && t.starts_with("numpad") && t[6] >= '0' && t[6] <= '9') return 96u + static_cast<std::uint32_t>(t[6] - '0');
  // The plus key needs a name because "+" separates the parts: "ctrl+plus" parses, while "ctrl++"
  // fails on an empty part.
  static constexpr std::pair<std::string_view, std::uint32_t> named[] = {
      {"space", 32},       {"enter", 13},        {"return", 13},        {"tab", 9},           {"escape", 27},
      {"esc", 27},         {"backspace", 8},     {"delete", 46},        {"del", 46},          {"insert", 45},
      {"home", 36},        {"end", 35},          {"pageup", 33},        {"pagedown", 34},     {"up", 38},
      {"down", 40},        {"left", 37},         {"right", 39},         {"arrowup", 38},      {"arrowdown", 40},
      {"arrowleft", 37},   {"arrowright", 39},   {"printscreen", 44},   {"pause", 19},        {"capslock", 20},
      {"numlock", 144},    {"scrolllock", 145},  {"plus", 187},         {"minus", 189},       {"comma", 188},
      {"period", 190},     {"numadd", 107},      {"numsub", 109},       {"nummult", 106},     {"numdiv", 111},
      {"numdec", 110},
  };
  for (const auto& [name, vk] : named)
    if (name == t) return vk;
  return std::nullopt;
}

}  // namespace

// Splits at each "+", then requires every part but the last to be a modifier and the last to be a
// key. "Ctrl + Shift + D" becomes the Ctrl and Shift bits with key 68.
base::Result<Shortcut> parse_accelerator(std::string_view text) {
  if (unicode::is_blank(text)) return base::fail("empty accelerator");
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    // The parts are views into the caller's text and keep its letter case, which the error
    // messages quote.
    parts.push_back(unicode::trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A leading, trailing or doubled "+" ends up here: "ctrl+" splits into "ctrl" and an empty
    // part.
    if (parts[i].empty()) return base::failf("empty part in accelerator `{}`", text);
    auto token = lowered(parts[i]);
    bool last = i + 1 == parts.size();
    if (auto bit = modifier_bit(token)) {
      if (last) return base::failf("accelerator `{}` has no key", text);
      // Combined with OR, so naming a modifier twice has no further effect.
      shortcut.modifiers |= *bit;
      continue;
    }
    // Order matters: "d+ctrl" fails here on "d", before "ctrl" is looked at.
    if (!last) return base::failf("unknown modifier `{}`", parts[i]);
    auto key = key_code(token);
    if (!key) return base::failf("unknown key `{}`", parts[i]);
    shortcut.key = *key;
  }
  return shortcut;
}

HotkeyRegistration::HotkeyRegistration(RawListener& listener, std::shared_ptr<platform::GlobalShortcuts> shortcuts)
    : listener_(listener), shortcuts_(std::move(shortcuts)) {}

// Takes the mutex itself, which is not recursive, so callers must not hold it. The shortcut is
// forgotten even if the system refuses to release it.
void HotkeyRegistration::unregister_current() {
  std::lock_guard lock(mu_);
  if (registered_) {
    (void)shortcuts_->unregister_shortcut(*registered_);
    registered_.reset();
  }
}

base::Status HotkeyRegistration::register_hotkey(std::shared_ptr<HotkeyController> controller, std::string_view text) {
  if (auto trigger = parse_raw_hotkey(text)) {
    // The accelerator is released before the raw listener is armed, so that one press cannot
    // arrive from both sources.
    unregister_current();
    listener_.configure_raw_listener(std::move(controller), trigger);
    return {};
  }
  // The raw target goes first, whatever follows: an accelerator never shares the stage.
  listener_.configure_raw_listener(std::move(controller), std::nullopt);
  auto shortcut = parse_accelerator(text);
  if (!shortcut) return base::failf("invalid hotkey '{}': {}", text, shortcut.error().message());
  // Done only after the text has parsed; a text that does not parse leaves the earlier accelerator
  // registered.
  unregister_current();
  if (auto registered = shortcuts_->register_shortcut(*shortcut); !registered)
    return base::failf("registering hotkey '{}' failed: {}", text, registered.error().message());
  std::lock_guard lock(mu_);
  // Set only after the system accepted the shortcut; after a refusal it stays empty and
  // on_global_shortcut ignores events.
  registered_ = *shortcut;
  return {};
}

void HotkeyRegistration::on_global_shortcut(std::shared_ptr<HotkeyController> controller, const Shortcut& shortcut,
                                            platform::ShortcutState state) {
  if (!controller) return;
  {
    std::lock_guard lock(mu_);
    // A shortcut the conflict probe holds for a moment is not the dictation hotkey.
    if (!registered_ || !(*registered_ == shortcut)) return;
  }
  if (controller->is_paused()) return;
  // Read for each event, so a changed mode setting applies without registering the hotkey again.
  HotkeyMode mode = controller->hotkey_mode();
  if (state == platform::ShortcutState::released) {
    on_hotkey_release(std::move(controller), mode);
  } else {
    on_hotkey_press(std::move(controller), mode);
  }
}

std::vector<std::string> HotkeyRegistration::capture_hotkey_conflicts(std::string_view text) {
  if (parse_raw_hotkey(text)) return {};
  auto shortcut = parse_accelerator(text);
  if (!shortcut) {
    log::debug(hotkey_log_target, "hotkey probe: invalid format: {}", shortcut.error().message());
    return {"invalid"};
  }
  {
    std::lock_guard lock(mu_);
    // Answered without a trial, so the live registration is neither repeated nor removed by the
    // undo below. The lock ends with this block and is not held during the trial.
    if (registered_ && *registered_ == *shortcut) return {};  // the system's own hotkey
  }
  // A failed trial is reported as "in_use" whatever its cause; the actual error goes to the debug
  // log only.
  if (auto probe = shortcuts_->register_shortcut(*shortcut); !probe) {
    log::debug(hotkey_log_target, "hotkey probe: in use: {}", probe.error().message());
    return {"in_use"};
  }
  (void)shortcuts_->unregister_shortcut(*shortcut);
  return {};
}

std::optional<Shortcut> HotkeyRegistration::registered_shortcut() const {
  std::lock_guard lock(mu_);
  return registered_;
}

json::Value conflicts_json(const std::vector<std::string>& conflicts) {
  json::Array list;
  for (const auto& c : conflicts) list.emplace_back(c);
  json::Value v = json::Value::object();
  v.push("conflicts", json::Value(std::move(list)));
  return v;
}

}  // namespace morvane::hotkey
