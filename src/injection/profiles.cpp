/*
 * Reads lists of injector names from JSON and turns the one that fits a process into an ordered
 * chain of injectors to try. One strict reader serves both the embedded text and the user's file;
 * the embedded lists are loaded first and the user's entries laid over them. Chain building picks
 * a single list by process name, then maps its names to registered injectors. The chains hold raw
 * pointers into the caller's span, so its owners must outlive them.
 */
#include "injection/profiles.hpp"

#include <algorithm>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/unicode.hpp"
#include "context/context.hpp"
#include "injection/injectors.hpp"

namespace morvane::injection {

namespace {

// Must stay a valid profiles document, because build_injection_profiles expects it to parse. Keys
// also match as part of a longer name: "teams" covers a normalised name such as "ms-teams".
constexpr std::string_view builtin_text =
    "{\r\n"
    "  \"default\": [\"keystroke\", \"clipboard\"],\r\n"
    "  \"apps\": {\r\n"
    "    \"cosmic\": [\"keystroke\", \"clipboard\"],\r\n"
    "    \"takecare\": [\"clipboard\", \"keystroke\"],\r\n"
    "    \"millennium\": [\"clipboard\", \"keystroke\"],\r\n"
    "    \"cambio\": [\"keystroke\", \"clipboard\"],\r\n"
    "    \"winword\": [\"keystroke\", \"clipboard\"],\r\n"
    "    \"outlook\": [\"keystroke\", \"clipboard\"],\r\n"
    "    \"chrome\": [\"keystroke\", \"clipboard\"],\r\n"
    "    \"msedge\": [\"keystroke\", \"clipboard\"],\r\n"
    "    \"safari\": [\"keystroke\", \"clipboard\"],\r\n"
    "    \"teams\": [\"clipboard\", \"keystroke\"],\r\n"
    "    \"notepad\": [\"keystroke\"],\r\n"
    "    \"textedit\": [\"keystroke\"]\r\n"
    "  }\r\n"
    "}\r\n";

// Starts with a space so that callers can append it straight to a message; an unknown position
// adds nothing.
std::string where(const json::Value& v) {
  const auto p = v.position();
  if (!p.known()) return {};
  return fmt::format(" at line {} column {}", p.line, p.column);
}

std::string_view kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return "boolean";
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64: return "number";
    case json::Kind::string: return "string";
    case json::Kind::array: return "array";
    case json::Kind::object: return "object";
  }
  return "value";
}

// All or nothing: the first item that is not a string fails the whole list. An empty array is
// valid, and names are not checked against the registered injectors here, since injector_chain_for
// drops unknown ones.
base::Result<std::vector<std::string>> read_names(const json::Value& v) {
  if (!v.is_array()) return base::failf("invalid type: {}, expected a sequence of strings{}", kind_name(v), where(v));
  std::vector<std::string> names;
  for (const json::Value& item : v.as_array()) {
    if (!item.is_string()) return base::failf("invalid type: {}, expected a string{}", kind_name(item), where(item));
    names.push_back(item.as_string());
  }
  return names;
}

}  // namespace

std::string_view builtin_profiles_text() { return builtin_text; }

namespace {

// A profiles document as written: the app entries in file order, a repeated key once per time.
struct ProfilesDocument {
  std::vector<std::string> default_injectors;
  std::vector<std::pair<std::string, std::vector<std::string>>> apps;
};

// Keeps the app entries in a vector, not a map, so that each caller can settle repeated keys after
// its own treatment of them. Any error discards what was read so far.
base::Result<ProfilesDocument> read_profiles_document(std::string_view json_text) {
  auto doc = json::parse(json_text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return base::failf("invalid type: {}, expected an object{}", kind_name(*doc), where(*doc));
  ProfilesDocument profiles;
  bool seen_default = false;
  bool seen_apps = false;
  for (const auto& [key, value] : doc->as_object()) {
    if (key == "default") {
      // The position reported is that of the second value, the one that makes the member a
      // duplicate.
      if (seen_default) return base::failf("duplicate field `default`{}", where(value));
      seen_default = true;
      auto names = read_names(value);
      if (!names) return std::unexpected(names.error());
      profiles.default_injectors = std::move(*names);
    } else if (key == "apps") {
      if (seen_apps) return base::failf("duplicate field `apps`{}", where(value));
      seen_apps = true;
      if (!value.is_object()) {
        return base::failf("invalid type: {}, expected a map{}", kind_name(value), where(value));
      }
      for (const auto& [app, list] : value.as_object()) {
        auto names = read_names(list);
        if (!names) return std::unexpected(names.error());
        profiles.apps.emplace_back(app, std::move(*names));
      }
    }
  }
  return profiles;
}

}  // namespace

// Keys stay exactly as written here; lower-casing is done only when the user's file is merged.
base::Result<InjectionProfiles> load_injection_profiles(std::string_view json_text) {
  auto doc = read_profiles_document(json_text);
  if (!doc) return std::unexpected(doc.error());
  InjectionProfiles profiles;
  profiles.default_injectors = std::move(doc->default_injectors);
  // A key repeated within the map keeps its last list.
  for (auto& [app, names] : doc->apps) profiles.apps[app] = std::move(names);
  return profiles;
}

InjectionProfiles build_injection_profiles(const std::filesystem::path& config_dir) {
  auto builtin = load_injection_profiles(builtin_text);
  // A failure here means a broken build, not bad user input, so it is not returned as an error.
  base::expect(builtin.has_value(), "embedded profiles.json must be valid");
  InjectionProfiles profiles = std::move(*builtin);

  auto text = fs::read_file(config_dir / injection_profiles_file);
  // Text that is not valid UTF-8 is treated like an absent file, without the warning that a parse
  // error gets.
  if (!text || !unicode::is_valid_utf8(*text)) return profiles;
  auto overrides = read_profiles_document(*text);
  if (!overrides) {
    log::warn(profiles_log_target, "ignoring invalid injection-profiles.json: {}", overrides.error());
    return profiles;
  }
  // An absent and an empty "default" look the same here, so neither can clear the built-in list.
  // An empty list for an app does replace its entry, and the chain then falls back to all
  // registered injectors.
  if (!overrides->default_injectors.empty()) profiles.default_injectors = std::move(overrides->default_injectors);
  // In file order, so of keys that differ only in case the later one wins.
  for (auto& [key, list] : overrides->apps) profiles.apps[unicode::to_lower(key)] = std::move(list);
  return profiles;
}

std::vector<Injector*> injector_chain_for(std::span<const std::unique_ptr<Injector>> injectors,
                                          const InjectionProfiles& profiles, std::string_view process_name) {
  const std::string name = context::normalize_process_name(process_name);
  const std::vector<std::string>* list = &profiles.default_injectors;
  if (auto it = profiles.apps.find(name); it != profiles.apps.end()) {
    list = &it->second;
  } else {
    // The map runs in ascending byte order, so the first key contained wins, not the longest: a
    // name holding both "outlook" and "teams" gets the list of "outlook".
    for (const auto& [key, names] : profiles.apps) {
      if (name.find(key) != std::string::npos) {
        list = &names;
        break;
      }
    }
  }

  const auto registered = [&](std::string_view wanted) -> Injector* {
    for (const auto& injector : injectors) {
      if (injector->name() == wanted) return injector.get();
    }
    return nullptr;
  };
  std::vector<Injector*> chain;
  for (const std::string& wanted : *list) {
    if (Injector* injector = registered(wanted)) chain.push_back(injector);
  }
  // Reached when the chosen list is empty or names no registered injector; the order is then that
  // of registration.
  if (chain.empty()) {
    for (const auto& injector : injectors) chain.push_back(injector.get());
  }
  const bool has_wmpaste =
      std::any_of(chain.begin(), chain.end(), [](const Injector* i) { return i->name() == wmpaste_name; });
  // A listed "wmpaste" keeps its place. Otherwise it goes first if registered: ["keystroke"] for
  // "notepad" becomes wmpaste, keystroke.
  if (!has_wmpaste) {
    if (Injector* wmpaste = registered(wmpaste_name)) chain.insert(chain.begin(), wmpaste);
  }
  return chain;
}

base::Result<Injector*> select_injector(std::span<const std::unique_ptr<Injector>> injectors,
                                        const InjectionProfiles& profiles, std::string_view process_name) {
  // The profiles count only when no "keystroke" is registered, so the choice normally does not
  // vary with the process.
  for (const auto& injector : injectors) {
    if (injector->name() == keystroke_name) return injector.get();
  }
  auto chain = injector_chain_for(injectors, profiles, process_name);
  // The chain falls back to every registered injector, so it is empty only when the span is.
  if (chain.empty()) return base::fail("no injector available");
  return chain.front();
}

}  // namespace morvane::injection
