/*
 * Converts the settings record between JSON and memory, repairs its values and writes it to disk.
 * Reading goes through parse_settings or settings_from_value into one member-by-member reader,
 * which stops at the first bad value and returns that error instead of a partial record. Writing
 * goes the other way: one ordered JSON tree feeds the compact text, the file text and the
 * canonical value. Reading checks types and names only, and neither reading nor saving calls
 * normalize_settings, so a caller that needs trimmed strings and bounded numbers must run it in
 * between.
 */
#include "settings/settings.hpp"

#include <array>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/unicode.hpp"

namespace morvane::settings {
namespace {

using json::Kind;
using json::Value;

// Indexed by the numeric value of SettingsField: settings_field_from_key casts a position to the
// enumerator and settings_field_key does the reverse. The order here must therefore match the
// enumeration, or a key would be read into another member. Adding a field also needs a case in
// read_settings and a push in ordered_value.
constexpr std::array<std::string_view, 13> field_keys = {
    "hotkey",   "mode",   "language",   "style",     "stylePerCategory", "micDeviceId", "noiseSuppression",
    "micGain",  "liveText", "sounds",   "soundTheme", "autostart",        "ehr",
};

// The keys that older front-ends wrote and that the record no longer carries.
constexpr std::array<std::string_view, 4> retired_keys = {"appUrl", "telemetryOptIn", "onboardingDone",
                                                          "overlayPosition"};

// Used by normalize_settings when the stored text is empty or blank.
constexpr std::string_view default_hotkey = "right_ctrl";
constexpr std::string_view default_language = "sv";

base::Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  return v.as_string();
}

base::Result<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(json::invalid_type(v, "a boolean"));
  return v.as_bool();
}

base::Result<double> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f64"));
  return v.to_f64();
}

// Only Kind::u64 can succeed, and only up to 255: 255 is returned, 256 is an invalid value.
// Kind::i64 is refused whatever it holds, and every other kind is a type error. The range test
// comes before the cast, which would otherwise wrap 256 to 0.
base::Result<std::uint8_t> read_u8(const Value& v) {
  switch (v.kind()) {
    case Kind::u64:
      if (v.as_u64() > 255) return std::unexpected(json::error_at(v, fmt::format("invalid value: integer `{}`, expected u8", v.as_u64())));
      return static_cast<std::uint8_t>(v.as_u64());
    case Kind::i64:
      return std::unexpected(json::error_at(v, fmt::format("invalid value: integer `{}`, expected u8", v.as_i64())));
    default:
      return std::unexpected(json::invalid_type(v, "u8"));
  }
}

// Null is a valid value meaning "not set", while an empty string is kept as a string;
// normalize_settings later turns a blank device id into nullopt.
base::Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// One element that is not a string fails the whole list. Blank and repeated strings pass here and
// are dealt with in normalize_settings.
base::Result<std::vector<std::string>> read_string_list(const Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    auto s = read_string(e);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// An enumeration: its name as a string, or an object with exactly one member {name: null}.
// `from_name` maps a name (and reports the unknown-variant error itself).
template <class E, class FromName>
base::Result<E> read_enum(const Value& v, std::string_view type_name, FromName&& from_name) {
  // The value itself is handed over along with its name so that an unknown-variant error can point
  // at it.
  if (v.is_string()) return from_name(v, v.as_string());
  if (v.is_object()) {
    const json::Object& members = v.as_object();
    if (members.size() != 1) return std::unexpected(json::error_at(v, "invalid value: map, expected map with a single key"));
    const auto& [name, unit] = members.front();
    // The name is looked up before the payload is checked, so an unknown name is the error
    // reported when both are wrong. With hotkey modes, {"push": null} gives push, {"push": 1}
    // fails on the payload, and {} or an object with two members fails on the size test above.
    auto e = from_name(unit, name);
    if (!e) return e;
    if (!unit.is_null()) return std::unexpected(json::invalid_type(unit, "unit variant"));
    return e;
  }
  return std::unexpected(json::invalid_type(v, fmt::format("enum {}", type_name)));
}

base::Result<HotkeyMode> hotkey_mode_named(const Value& where, std::string_view name) {
  if (auto m = hotkey_mode_from_wire(name)) return *m;
  return std::unexpected(json::unknown_variant(where, name, {"push", "toggle"}));
}

base::Result<WritingStyle> writing_style_named(const Value& where, std::string_view name) {
  if (auto s = writing_style_from_wire(name)) return *s;
  return std::unexpected(json::unknown_variant(where, name, {"formal", "conversational", "casual"}));
}

// transfer_method_from_name has no source value to report against, so its message is taken over
// and attached to `where` here.
base::Result<TransferMethod> transfer_method_named(const Value& where, std::string_view name) {
  auto m = transfer_method_from_name(name);
  if (!m) return std::unexpected(json::error_at(where, m.error().message()));
  return m;
}

// Category names are not checked against a known set; only the styles are validated, and one bad
// style fails the whole map.
base::Result<std::map<std::string, WritingStyle>> read_style_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, WritingStyle> out;
  for (const auto& [key, value] : v.as_object()) {
    auto style = read_enum_value(value);
    if (!style) return std::unexpected(std::move(style.error()));
    out.insert_or_assign(key, *style);  // a repeated key keeps its last value
  }
  return out;
}

// Accepts two shapes. An array is positional, method first and tabs second, and may be cut short:
// ["keyboard", 3] sets both, ["keyboard"] leaves the tabs at the struct's default, [] leaves both.
// An object is matched by member name, and absent members likewise keep their defaults. The tab
// count may be anything up to 255 here; the limit of 10 is applied in normalize_settings.
base::Result<EhrSystemSettings> read_system(const Value& v) {
  EhrSystemSettings out;
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.size() > 2) return std::unexpected(json::error_at(v, fmt::format("invalid length {}, expected fewer elements in array", a.size())));
    if (a.size() > 0) {
      auto m = transfer_method_from_value(a[0]);
      if (!m) return std::unexpected(std::move(m.error()));
      out.method = *m;
    }
    if (a.size() > 1) {
      auto t = read_u8(a[1]);
      if (!t) return std::unexpected(std::move(t.error()));
      out.tabs_between_fields = *t;
    }
    return out;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct EhrSystemSettings"));
  bool seen_method = false;
  bool seen_tabs = false;
  for (const auto& [key, value] : v.as_object()) {
    // A repeated known member is an error, unlike a repeated id in the surrounding map, where the
    // last entry wins.
    if (key == "method") {
      if (seen_method) return std::unexpected(json::duplicate_field(value, "method"));
      seen_method = true;
      auto m = transfer_method_from_value(value);
      if (!m) return std::unexpected(std::move(m.error()));
      out.method = *m;
    } else if (key == "tabsBetweenFields") {
      if (seen_tabs) return std::unexpected(json::duplicate_field(value, "tabsBetweenFields"));
      seen_tabs = true;
      auto t = read_u8(value);
      if (!t) return std::unexpected(std::move(t.error()));
      out.tabs_between_fields = *t;
    }
    // Other members are not part of the record and are dropped.
  }
  return out;
}

// Unlike the nested EHR records, the top level has no positional array form. Members absent from
// the input keep the defaults of Settings.
base::Result<Settings> read_settings(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct Settings"));
  Settings s;
  std::set<SettingsField> seen;
  for (const auto& [key, value] : v.as_object()) {
    FieldKey fk = settings_field_from_key(key);
    // Unknown keys are carried along in `extra` so that they survive a read and a later write.
    // Repeats of such a key overwrite each other, whereas a repeat of a known key is refused
    // below.
    if (auto* extra = std::get_if<ExtraKey>(&fk)) {
      s.extra.insert_or_assign(std::move(extra->key), json::canonical(value));
      continue;
    }
    SettingsField f = std::get<SettingsField>(fk);
    if (!seen.insert(f).second) return std::unexpected(json::duplicate_field(value, key));
    base::Status st;
    // Generic because the readers return results of different types. It moves a good value into
    // the member or parks the error in `st`, which is tested once after the switch, so each case
    // stays on one line and must go through this lambda for its failure to be noticed.
    auto take = [&st](auto r, auto& into) {
      if (r) {
        into = std::move(*r);
      } else {
        st = std::unexpected(std::move(r.error()));
      }
    };
    switch (f) {
      case SettingsField::hotkey: take(read_string(value), s.hotkey); break;
      case SettingsField::mode: take(read_hotkey_mode(value), s.mode); break;
      case SettingsField::language: take(read_string(value), s.language); break;
      case SettingsField::style: take(read_enum_value(value), s.style); break;
      case SettingsField::style_per_category: take(read_style_map(value), s.style_per_category); break;
      case SettingsField::mic_device_id: take(read_optional_string(value), s.mic_device_id); break;
      case SettingsField::noise_suppression: take(read_bool(value), s.noise_suppression); break;
      case SettingsField::mic_gain: take(read_f64(value), s.mic_gain); break;
      case SettingsField::live_text: take(read_bool(value), s.live_text); break;
      case SettingsField::sounds: take(read_bool(value), s.sounds); break;
      case SettingsField::sound_theme: take(read_string(value), s.sound_theme); break;
      case SettingsField::autostart: take(read_bool(value), s.autostart); break;
      case SettingsField::ehr: take(ehr_settings_from_value(value), s.ehr); break;
    }
    if (!st) return std::unexpected(std::move(st.error()));
  }
  return s;
}

// The record in declared member order (extra last, by key): the shape of both text forms.
Value ordered_value(const Settings& s) {
  Value styles = Value::object();
  for (const auto& [k, style] : s.style_per_category) styles.push(k, Value(to_wire(style)));
  Value systems = Value::object();
  for (const auto& [id, sys] : s.ehr.systems) {
    Value entry = Value::object();
    entry.push("method", Value(to_wire(sys.method)));
    // Widened so that the small integer is written as a number and cannot be taken for a
    // character.
    entry.push("tabsBetweenFields", Value(static_cast<unsigned>(sys.tabs_between_fields)));
    systems.push(id, std::move(entry));
  }
  Value headings = Value::array();
  for (const auto& h : s.ehr.learn_headings) headings.push_back(Value(h));
  Value ehr = Value::object();
  ehr.push("systems", std::move(systems));
  ehr.push("learnHeadings", std::move(headings));

  Value out = Value::object();
  out.push("hotkey", Value(s.hotkey));
  out.push("mode", Value(to_wire(s.mode)));
  out.push("language", Value(s.language));
  out.push("style", Value(to_wire(s.style)));
  out.push("stylePerCategory", std::move(styles));
  out.push("micDeviceId", s.mic_device_id ? Value(*s.mic_device_id) : Value(nullptr));
  out.push("noiseSuppression", Value(s.noise_suppression));
  // A non-finite gain has no JSON number; it is written as null.
  out.push("micGain", std::isfinite(s.mic_gain) ? Value(s.mic_gain) : Value(nullptr));
  out.push("liveText", Value(s.live_text));
  out.push("sounds", Value(s.sounds));
  out.push("soundTheme", Value(s.sound_theme));
  out.push("autostart", Value(s.autostart));
  out.push("ehr", std::move(ehr));
  // Extras follow the known members, in the key order of their container.
  for (const auto& [k, v] : s.extra) out.push(k, json::canonical(v));
  return out;
}

// Returns an owning string because callers assign the result back over the text that the trimmed
// view points into.
std::string trimmed_or(std::string_view text, std::string_view fallback) {
  std::string_view t = unicode::trim(text);
  return std::string(t.empty() ? fallback : t);
}

}  // namespace

std::string_view to_wire(HotkeyMode m) {
  switch (m) {
    case HotkeyMode::push: return "push";
    case HotkeyMode::toggle: return "toggle";
  }
  // Reached only by a value that matches no case, for instance one cast from an integer; the text
  // is then still a name the reader accepts.
  return "push";
}

std::string_view to_wire(WritingStyle s) {
  switch (s) {
    case WritingStyle::formal: return "formal";
    case WritingStyle::conversational: return "conversational";
    case WritingStyle::casual: return "casual";
  }
  return "formal";
}

std::string_view to_wire(TransferMethod t) {
  switch (t) {
    case TransferMethod::auto_: return "auto";
    case TransferMethod::keyboard: return "keyboard";
    case TransferMethod::clipboard: return "clipboard";
  }
  return "auto";
}

std::optional<HotkeyMode> hotkey_mode_from_wire(std::string_view name) {
  if (name == "push") return HotkeyMode::push;
  if (name == "toggle") return HotkeyMode::toggle;
  return std::nullopt;
}

std::optional<WritingStyle> writing_style_from_wire(std::string_view name) {
  if (name == "formal") return WritingStyle::formal;
  if (name == "conversational") return WritingStyle::conversational;
  if (name == "casual") return WritingStyle::casual;
  return std::nullopt;
}

// "stepwise" is accepted as a second name for keyboard. Since to_wire knows only "keyboard", a
// record read with "stepwise" is written back as "keyboard".
std::optional<TransferMethod> transfer_method_from_wire(std::string_view name) {
  if (name == "auto") return TransferMethod::auto_;
  if (name == "keyboard" || name == "stepwise") return TransferMethod::keyboard;
  if (name == "clipboard") return TransferMethod::clipboard;
  return std::nullopt;
}

std::vector<std::string> default_learn_headings() {
  return {"Kontaktorsak", "Anamnes", "Status", "Bedömning", "Plan", "Behandling", "Diagnos"};
}

std::map<std::string, WritingStyle> default_style_per_category() {
  return {{"ehr", WritingStyle::formal}, {"email", WritingStyle::conversational}, {"chat", WritingStyle::casual}};
}

// A linear, case-sensitive search. No match is not an error: the key comes back as an ExtraKey
// holding its own copy of the text.
FieldKey settings_field_from_key(std::string_view key) {
  for (std::size_t i = 0; i < field_keys.size(); ++i) {
    if (field_keys[i] == key) return static_cast<SettingsField>(i);
  }
  return ExtraKey{std::string(key)};
}

// The index is not checked, so `f` must be one of the enumerators that field_keys covers.
std::string_view settings_field_key(SettingsField f) { return field_keys[static_cast<std::size_t>(f)]; }

// Reads the parsed tree as it stands, so a known key that occurs twice reaches the duplicate
// check: {"mode": "push", "mode": "toggle"} is an error here, while settings_from_value would take
// "toggle".
base::Result<Settings> parse_settings(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_settings(*v);
}

base::Result<Settings> settings_from_value(const json::Value& value) {
  // An object value holds each key once (the last wins), whatever text it came from.
  return read_settings(json::canonical(value));
}

base::Result<WritingStyle> read_enum_value(const json::Value& value) {
  return read_enum<WritingStyle>(value, "WritingStyle", writing_style_named);
}

base::Result<HotkeyMode> read_hotkey_mode(const json::Value& value) {
  return read_enum<HotkeyMode>(value, "HotkeyMode", hotkey_mode_named);
}

base::Result<TransferMethod> transfer_method_from_value(const json::Value& value) {
  return read_enum<TransferMethod>(value, "TransferMethod", transfer_method_named);
}

// An empty Value stands in for the source in the error, as a bare name has no place in a document.
base::Result<TransferMethod> transfer_method_from_name(std::string_view name) {
  if (auto m = transfer_method_from_wire(name)) return *m;
  return std::unexpected(json::unknown_variant(Value(), name, {"auto", "keyboard", "stepwise", "clipboard"}));
}

// Ids are free text and are not validated. The first entry that cannot be read fails the whole
// map.
base::Result<std::map<std::string, EhrSystemSettings>> ehr_systems_from_value(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, EhrSystemSettings> out;
  for (const auto& [id, entry] : value.as_object()) {
    auto sys = read_system(entry);
    if (!sys) return std::unexpected(std::move(sys.error()));
    out.insert_or_assign(id, *sys);  // a repeated id keeps its last entry
  }
  return out;
}

// Takes the same two shapes as a single system: positional [systems, headings], possibly
// shortened, or an object by name. A part that is present replaces the default completely rather
// than merging with it, so an empty heading list stays empty until normalize_settings restores the
// defaults. Unknown members are ignored.
base::Result<EhrSettings> ehr_settings_from_value(const json::Value& value) {
  EhrSettings out;
  if (value.is_array()) {
    const json::Array& a = value.as_array();
    if (a.size() > 2) return std::unexpected(json::error_at(value, fmt::format("invalid length {}, expected fewer elements in array", a.size())));
    if (a.size() > 0) {
      auto systems = ehr_systems_from_value(a[0]);
      if (!systems) return std::unexpected(std::move(systems.error()));
      out.systems = std::move(*systems);
    }
    if (a.size() > 1) {
      auto headings = read_string_list(a[1]);
      if (!headings) return std::unexpected(std::move(headings.error()));
      out.learn_headings = std::move(*headings);
    }
    return out;
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct EhrSettings"));
  bool seen_systems = false;
  bool seen_headings = false;
  for (const auto& [key, member] : value.as_object()) {
    if (key == "systems") {
      if (seen_systems) return std::unexpected(json::duplicate_field(member, "systems"));
      seen_systems = true;
      auto systems = ehr_systems_from_value(member);
      if (!systems) return std::unexpected(std::move(systems.error()));
      out.systems = std::move(*systems);
    } else if (key == "learnHeadings") {
      if (seen_headings) return std::unexpected(json::duplicate_field(member, "learnHeadings"));
      seen_headings = true;
      auto headings = read_string_list(member);
      if (!headings) return std::unexpected(std::move(headings.error()));
      out.learn_headings = std::move(*headings);
    }
  }
  return out;
}

// Repairs the record in place and cannot fail: each unusable value is replaced, bounded or
// dropped. Styles and the switches are left alone.
void normalize_settings(Settings& s) {
  s.hotkey = trimmed_or(s.hotkey, default_hotkey);
  s.language = trimmed_or(s.language, default_language);
  if (s.mic_device_id && unicode::is_blank(*s.mic_device_id)) s.mic_device_id.reset();
  // Must come before the bounds: NaN compares false with both limits and would slip through, and
  // an infinite gain becomes the neutral 1.0 instead of the nearest limit. Finite values are held
  // to 0.5 through 2.0, so 0.1 becomes 0.5 and 3.0 becomes 2.0.
  if (!std::isfinite(s.mic_gain)) s.mic_gain = 1.0;
  if (s.mic_gain < 0.5) s.mic_gain = 0.5;
  if (s.mic_gain > 2.0) s.mic_gain = 2.0;
  // Retired keys are unknown to field_keys, so reading puts them in `extra`; without this they
  // would be written back on every save.
  for (std::string_view key : retired_keys) s.extra.erase(std::string(key));
  for (auto& [id, sys] : s.ehr.systems) {
    if (sys.tabs_between_fields > 10) sys.tabs_between_fields = 10;
  }
  std::vector<std::string> headings;
  // Holds lower-case forms for comparison only, while `headings` keeps the spelling as entered.
  // From " Plan ", "plan", "" and "Status" the result is "Plan", "Status", in the original order.
  std::set<std::string> lowered;
  for (const auto& h : s.ehr.learn_headings) {
    std::string_view t = unicode::trim(h);
    if (t.empty()) continue;
    if (!lowered.insert(unicode::to_lower(t)).second) continue;  // the first spelling wins
    headings.emplace_back(t);
  }
  // A list with nothing usable left falls back to the defaults, so the headings are never empty
  // after this call.
  s.ehr.learn_headings = headings.empty() ? default_learn_headings() : std::move(headings);
}

// Every member is a value type, so a copy is already deep.
Settings clone_settings(const Settings& s) { return s; }

std::string settings_to_json(const Settings& s) { return json::to_compact(ordered_value(s)); }

// The form that save_settings stores; it has the same members and order as settings_to_json and
// differs only in layout.
std::string settings_to_file_text(const Settings& s) { return json::to_pretty(ordered_value(s)); }

// Goes through canonical, so the declared member order of the text forms should not be relied on
// in this value.
json::Value settings_to_value(const Settings& s) { return json::canonical(ordered_value(s)); }

// Writes the record as given, without normalizing it. The folder is created first because the file
// cannot be written without it, and each failure gains a context naming the path concerned.
base::Status save_settings(const std::filesystem::path& path, const Settings& s) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent path; there is then no folder to create and the file goes to
  // the current directory.
  if (!dir.empty()) {
    if (auto st = fs::create_dirs(dir); !st) {
      return std::unexpected(std::move(st.error()).context(fmt::format("creating config dir {}", fs::display(dir))));
    }
  }
  if (auto st = fs::replace_file(path, settings_to_file_text(s)); !st) {
    return std::unexpected(std::move(st.error()).context(fmt::format("writing {}", fs::display(path))));
  }
  return {};
}

// The member name is fixed to "mode", so the writer must be inside an object that has no such
// member yet.
void write_hotkey_mode(json::Writer& w, HotkeyMode m) { w.member("mode", to_wire(m)); }

void write_writing_style(json::Writer& w, WritingStyle s) { w.member("style", to_wire(s)); }

}  // namespace morvane::settings
