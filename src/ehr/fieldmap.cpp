/*
 * Keeps learned field locators in a JSON file and builds them from live UI Automation elements.
 * build_field_locator describes an element, with field_ordinal as a source for its walk position,
 * and remember_field merges the locator into a FieldMaps that exists only in memory. The result
 * reaches disk through update_field_memory, which loads, changes and saves under one lock, or
 * through save_field_memory, which writes what it is given. Both end in save_or_warn, so a failed
 * write shows up in the log and not in a return value. The helpers load_locked, save_locked and
 * save_or_warn take no lock themselves and expect the caller to hold memory_mutex.
 */
#include "ehr/fieldmap.hpp"

#include <array>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "settings/config_dir.hpp"
#include "ehr/headings.hpp"
#include "ehr/record_reader.hpp"
#include "ehr/walk.hpp"

namespace morvane::ehr {

namespace {

// Indexed by control type id minus the first id, so the order must follow the ids: 50004 gives
// index 4, "Edit", and 50030 gives index 30, "Document". The spellings are also stored in the file
// as controlType, so changing one makes saved locators compare unequal to newly built ones.
constexpr std::array<std::string_view, 41> control_type_names = {
    "Button",  "Calendar", "CheckBox",   "ComboBox",  "Edit",      "Hyperlink", "Image",        "ListItem",
    "List",    "Menu",     "MenuBar",    "MenuItem",  "ProgressBar", "RadioButton", "ScrollBar", "Slider",
    "Spinner", "StatusBar", "Tab",       "TabItem",   "Text",      "ToolBar",   "ToolTip",      "Tree",
    "TreeItem", "Custom",  "Group",      "Thumb",     "DataGrid",  "DataItem",  "Document",     "SplitButton",
    "Window",  "Pane",     "Header",     "HeaderItem", "Table",    "TitleBar",  "Separator",    "SemanticZoom",
    "AppBar"};

// Held from load to save by every change of the file, and by plain loads and saves.
std::mutex& memory_mutex() {
  // Built on first use, once even if several threads arrive together. std::mutex is not recursive,
  // so code already holding it must use the helpers above the public functions and not
  // load_field_memory or save_field_memory.
  static std::mutex m;
  return m;
}

// A JSON null means no ordinal, while a value of another kind, such as a string, is an error and
// not quietly dropped.
base::Result<std::optional<std::uint64_t>> read_ordinal(const json::Value& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  if (v.kind() != json::Kind::u64) return base::fail(json::invalid_type(v, "u64"));
  return std::optional<std::uint64_t>{v.as_u64()};
}

base::Result<FieldLocator> read_locator(const json::Value& v) {
  FieldLocator l;
  auto seen = detail::read_record(v, "struct FieldLocator", {"automationId", "className", "controlType", "ordinal", "nav"},
                                  [&](std::size_t i, const json::Value& m) -> base::Status {
                                    // The index follows the key list given to read_record, so 3 is
                                    // "ordinal", the one member that is not text. It returns here
                                    // because its slot in the pointer table below is null.
                                    if (i == 3) {
                                      auto o = read_ordinal(m);
                                      if (!o) return std::unexpected(std::move(o.error()));
                                      l.ordinal = *o;
                                      return {};
                                    }
                                    auto text = detail::read_text(m);
                                    if (!text) return std::unexpected(std::move(text.error()));
                                    // Must stay in the same order as the key list; the nullptr
                                    // only keeps "nav" at index 4.
                                    std::string* into[] = {&l.automation_id, &l.class_name, &l.control_type, nullptr, &l.nav};
                                    *into[i] = std::move(*text);
                                    return {};
                                  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return l;
}

// Fills `out` as it goes and stops at the first error, so after a failure `out` may hold some of
// the systems and must be discarded, as parse_field_maps does.
base::Status read_systems(const json::Value& v, FieldMaps& out) {
  if (!v.is_object()) return base::fail(json::invalid_type(v, "a map"));
  for (const auto& [id, headings] : v.as_object()) {
    if (!headings.is_object()) return base::fail(json::invalid_type(headings, "a map"));
    std::map<std::string, FieldLocator> map;
    for (const auto& [heading, locator] : headings.as_object()) {
      auto l = read_locator(locator);
      if (!l) return std::unexpected(std::move(l.error()));
      map.insert_or_assign(heading, std::move(*l));  // a repeated heading keeps its last value
    }
    out.systems.insert_or_assign(id, std::move(map));  // so does a repeated system id
  }
  return {};
}

base::Status save_locked(const std::filesystem::path& path, const FieldMaps& memory) {
  // A bare file name has no parent, and then there is no folder to create.
  if (path.has_parent_path()) {
    if (auto st = fs::create_dirs(path.parent_path()); !st) return st;
  }
  return fs::replace_file(path, write_field_maps(memory));
}

void save_or_warn(const std::filesystem::path& path, const FieldMaps& memory) {
  if (auto st = save_locked(path, memory); !st) {
    log::warn(fieldmap_log_target, "saving the journal field memory failed: {:#}", st.error());
  }
}

FieldMaps load_locked(const std::filesystem::path& path) {
  std::error_code ec;
  // No file simply means nothing has been learned yet, so this gives an empty memory without a
  // warning.
  if (!std::filesystem::exists(path, ec)) return {};
  auto bytes = fs::read_file(path);
  // Collects the reason from either failure, reading or parsing, so that both take the same path
  // of setting the file aside.
  base::Error why;
  if (bytes) {
    auto memory = parse_field_maps(*bytes);
    if (memory) return std::move(*memory);
    why = std::move(memory.error());
  } else {
    why = std::move(bytes.error());
  }
  // Keep what the clinician learned for a look or a repair before a save replaces the file.
  std::filesystem::path aside = path;
  // Appends to the whole file name and does not replace the extension: ehr-fields.json becomes
  // ehr-fields.json.bad.
  aside += ehr_fields_aside_suffix;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    log::warn(fieldmap_log_target, "the journal field memory is unreadable ({:#}) and could not be kept aside: {}", why,
              ec.message());
  } else {
    log::warn(fieldmap_log_target, "the journal field memory is unreadable ({:#}); kept aside as {}", why,
              fs::display(aside));
  }
  return {};
}

}  // namespace

std::string_view control_type_name(std::int32_t control_type) {
  // The check must come before the subtraction below, which would otherwise index outside the
  // table. The empty name returned here is later left out of the written file.
  if (control_type < platform::control_type::first || control_type > platform::control_type::last) return {};
  return control_type_names[static_cast<std::size_t>(control_type - platform::control_type::first)];
}

// One malformed locator fails the whole parse, and load_locked then treats the entire file as
// unreadable; no partial memory is returned.
base::Result<FieldMaps> parse_field_maps(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  FieldMaps memory;
  auto seen = detail::read_record(*doc, "struct FieldMaps", {"systems"},
                                  [&](std::size_t, const json::Value& m) { return read_systems(m, memory); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return memory;
}

std::string write_field_maps(const FieldMaps& memory) {
  json::Value systems = json::Value::object();
  for (const auto& [id, headings] : memory.systems) {
    json::Value map = json::Value::object();
    for (const auto& [heading, l] : headings) {
      json::Value locator = json::Value::object();
      if (!l.automation_id.empty()) locator.push("automationId", l.automation_id);
      if (!l.class_name.empty()) locator.push("className", l.class_name);
      if (!l.control_type.empty()) locator.push("controlType", l.control_type);
      // Tests whether an ordinal is present, not its value, so ordinal 0, the first field of the
      // walk, is still written.
      if (l.ordinal) locator.push("ordinal", *l.ordinal);
      if (!l.nav.empty()) locator.push("nav", l.nav);
      map.push(heading, std::move(locator));
    }
    systems.push(id, std::move(map));
  }
  json::Value root = json::Value::object();
  root.push("systems", std::move(systems));
  return json::to_pretty(root);
}

std::optional<std::filesystem::path> ehr_fields_path(const platform::Shell& shell) {
  auto dir = settings::app_config_dir(shell);
  if (!dir) return std::nullopt;
  return *dir / ehr_fields_file;
}

FieldMaps load_field_memory(const std::filesystem::path& path) {
  std::lock_guard lock(memory_mutex());
  return load_locked(path);
}

void save_field_memory(const platform::Shell& shell, const FieldMaps& memory) {
  auto path = ehr_fields_path(shell);
  if (!path) return;
  std::lock_guard lock(memory_mutex());
  save_or_warn(*path, memory);
}

// `change` runs while the lock is held, so it must not call back into the functions here that take
// the lock, or the thread would block on itself.
bool update_field_memory(const platform::Shell& shell, const std::function<bool(FieldMaps&)>& change) {
  auto path = ehr_fields_path(shell);
  FieldMaps memory;
  // Without a configuration folder the change still runs, on an empty memory, and its answer is
  // passed on although nothing is stored.
  if (!path) return change(memory);
  std::lock_guard lock(memory_mutex());
  memory = load_locked(*path);
  const bool changed = change(memory);
  if (changed) save_or_warn(*path, memory);
  return changed;
}

bool remember_field(FieldMaps& memory, std::string_view system, std::string_view heading, FieldLocator locator) {
  // Both refusals come before systems[...] below, which creates a missing entry; a rejected
  // locator therefore leaves no empty system behind.
  if (locator.automation_id.empty() && !locator.ordinal) return false;
  const std::string key(unicode::trim(heading));
  if (key.empty()) return false;
  auto& headings = memory.systems[std::string(system)];
  bool changed = false;
  for (auto it = headings.begin(); it != headings.end();) {
    // Headings that mean the same share one locator, and the latest wins: storing "Anamnes"
    // removes "Aktuellt", since both are in the subjective class and score 0.9. The exact key is
    // spared here so that the comparison after the loop can tell whether its locator really
    // differs.
    if (it->first != key && heading_similarity(it->first, key) >= 0.9) {
      it = headings.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  auto it = headings.find(key);
  // Storing an identical locator again leaves `changed` false, which lets update_field_memory skip
  // the write.
  if (it == headings.end() || !(it->second == locator)) changed = true;
  headings.insert_or_assign(key, std::move(locator));
  return changed;
}

void forget_ehr_fields(const platform::Shell& shell, std::string_view system) {
  const std::string id(system);
  // erase returns the number of systems removed, 0 or 1, so an unknown system answers false and
  // causes neither a save nor a log line.
  const bool cleared = update_field_memory(shell, [&](FieldMaps& memory) { return memory.systems.erase(id) > 0; });
  if (cleared) log::info(journal_log_target, "ehr field memory cleared", {{"ehr", id}});
}

FieldLocator build_field_locator(const platform::AutomationElement& element, std::optional<std::uint64_t> ordinal,
                                 std::string nav) {
  FieldLocator l;
  // An id that cannot be read counts as empty, and so does one of white space only. Trimming comes
  // first because the ordinal below depends on the id being empty.
  l.automation_id = std::string(unicode::trim(element.automation_id().value_or(std::string())));
  l.class_name = element.class_name().value_or(std::string());
  if (auto type = element.control_type()) l.control_type = std::string(control_type_name(*type));
  l.nav = std::move(nav);
  // A position shifts when fields are added or removed, so it is kept only as a substitute for a
  // missing id. With neither, remember_field refuses the locator.
  if (l.automation_id.empty()) l.ordinal = ordinal;
  return l;
}

std::optional<std::uint64_t> field_ordinal(platform::UiAutomation& automation, platform::WindowHandle window,
                                           const platform::AutomationElement& element, const base::Clock& clock) {
  auto root = automation.element_from_handle(window);
  // The call can succeed and still hand back a null element, so both levels are checked before the
  // dereference; the walker below is treated the same way.
  if (!root || !*root) return std::nullopt;
  auto walker = automation.control_view_walker();
  if (!walker || !*walker) return std::nullopt;
  const auto fields = walk_text_fields(**walker, **root, clock);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A failed comparison counts as no match and the search goes on. Positions start at 0.
    if (automation.compare_elements(*fields[i].element, element).value_or(false)) return i;
  }
  return std::nullopt;
}

std::optional<std::string> selected_navigation_name(platform::UiAutomation& automation,
                                                    const platform::AutomationElement& window_element) {
  for (NavigationItem& item : navigation_items(automation, window_element)) {
    if (is_selected_item(*item.element)) return std::move(item.name);
  }
  return std::nullopt;
}

}  // namespace morvane::ehr
