#pragma once
// The user's settings record, how it is read from JSON (strictly: no conversion between JSON
// types, repeated field keys refused), normalised, written (file, compact text and object
// forms) and saved as settings.json.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace morvane::settings {

enum class HotkeyMode : std::uint8_t { push, toggle };
enum class WritingStyle : std::uint8_t { formal, conversational, casual };
enum class TransferMethod : std::uint8_t { auto_, keyboard, clipboard };

std::string_view to_wire(HotkeyMode m);      // "push", "toggle"
std::string_view to_wire(WritingStyle s);    // "formal", "conversational", "casual"
std::string_view to_wire(TransferMethod t);  // "auto", "keyboard", "clipboard" (never "stepwise")
// Exact, case-sensitive names; nullopt for anything else.
std::optional<HotkeyMode> hotkey_mode_from_wire(std::string_view name);
std::optional<WritingStyle> writing_style_from_wire(std::string_view name);
// Also takes "stepwise" (read as keyboard).
std::optional<TransferMethod> transfer_method_from_wire(std::string_view name);

struct EhrSystemSettings {
  TransferMethod method = TransferMethod::auto_;
  std::uint8_t tabs_between_fields = 0;
  friend bool operator==(const EhrSystemSettings&, const EhrSystemSettings&) = default;
};

std::vector<std::string> default_learn_headings();

struct EhrSettings {
  std::map<std::string, EhrSystemSettings> systems;
  std::vector<std::string> learn_headings = default_learn_headings();
  friend bool operator==(const EhrSettings&, const EhrSettings&) = default;
};

std::map<std::string, WritingStyle> default_style_per_category();

struct Settings {
  std::string hotkey = "right_ctrl";
  HotkeyMode mode = HotkeyMode::push;
  std::string language = "sv";
  WritingStyle style = WritingStyle::formal;
  std::map<std::string, WritingStyle> style_per_category = default_style_per_category();
  std::optional<std::string> mic_device_id;
  bool noise_suppression = false;
  double mic_gain = 1.0;
  bool live_text = false;
  bool sounds = true;
  std::string sound_theme = "subtle";
  bool autostart = true;
  EhrSettings ehr;
  // Members whose key is none of the above, kept as read (byte order of keys, each once).
  std::map<std::string, json::Value> extra;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The thirteen named fields; any other key is `Extra`.
enum class SettingsField : std::uint8_t {
  hotkey,
  mode,
  language,
  style,
  style_per_category,
  mic_device_id,
  noise_suppression,
  mic_gain,
  live_text,
  sounds,
  sound_theme,
  autostart,
  ehr,
};
struct ExtraKey {
  std::string key;
  friend bool operator==(const ExtraKey&, const ExtraKey&) = default;
};
using FieldKey = std::variant<SettingsField, ExtraKey>;
FieldKey settings_field_from_key(std::string_view key);
// The JSON key of a named field ("stylePerCategory").
std::string_view settings_field_key(SettingsField f);

// Readers. Errors are the JSON reader's texts ("duplicate field `hotkey`", "unknown variant
// `Toggle`, expected `push` or `toggle`", "invalid type: null, expected a string"), positioned
// at line and column when the value came from text.
base::Result<Settings> parse_settings(std::string_view text);
base::Result<Settings> settings_from_value(const json::Value& value);
// One WritingStyle: a name, or an object with exactly one member {name: null}.
base::Result<WritingStyle> read_enum_value(const json::Value& value);
base::Result<HotkeyMode> read_hotkey_mode(const json::Value& value);
base::Result<TransferMethod> transfer_method_from_value(const json::Value& value);
// "auto", "keyboard"/"stepwise", "clipboard"; anything else an unknown-variant error.
base::Result<TransferMethod> transfer_method_from_name(std::string_view name);
// The `systems` map of the `ehr` section.
base::Result<std::map<std::string, EhrSystemSettings>> ehr_systems_from_value(const json::Value& value);
base::Result<EhrSettings> ehr_settings_from_value(const json::Value& value);

// Brings a record into its held form (trimmed texts, clamped gain and Tab count, dropped
// legacy keys, de-duplicated headings). Idempotent; never fails.
void normalize_settings(Settings& s);
Settings clone_settings(const Settings& s);

// Compact JSON text in declared member order, then `extra` by key.
std::string settings_to_json(const Settings& s);
// The file form: the same members, 2-space indented, no final line break.
std::string settings_to_file_text(const Settings& s);
// The JSON object value (members in byte order of keys, as every object value).
json::Value settings_to_value(const Settings& s);
// Creates the parent folder ("creating config dir {}") and replaces the file whole
// ("writing {}"); the system's error is the cause.
base::Status save_settings(const std::filesystem::path& path, const Settings& s);

// Member writers for compact objects being written: `"mode":"push"` / `"style":"formal"`.
void write_hotkey_mode(json::Writer& w, HotkeyMode m);
void write_writing_style(json::Writer& w, WritingStyle s);

}  // namespace morvane::settings
