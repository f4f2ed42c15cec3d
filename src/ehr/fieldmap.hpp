#pragma once
// The field memory: per record system and note heading, the text field of the record window
// that takes the heading's text, kept in ehr-fields.json in the configuration folder. Nothing
// of it lives in memory between operations: each reads the file afresh. Changes go through one
// process-wide lock held from load to save, and the file is always replaced whole; a file that
// cannot be read is kept aside as ehr-fields.json.bad before anything replaces it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/automation.hpp"

namespace morvane::platform {
class Shell;
}

namespace morvane::ehr {

inline constexpr std::string_view fieldmap_log_target = "morvane_deradez_desktop::ehr::fieldmap";
inline constexpr std::string_view journal_log_target = "morvane_deradez_desktop::journal";
inline constexpr std::string_view ehr_fields_file = "ehr-fields.json";
inline constexpr std::string_view ehr_fields_aside_suffix = ".bad";

struct FieldLocator {
  std::string automation_id{};  // trimmed
  std::string class_name{};
  std::string control_type{};   // "Edit", "Document", ... ; empty when unknown
  std::optional<std::uint64_t> ordinal{};  // position in the window's walk; only without automation id
  std::string nav{};            // the navigation item selected when the field was seen
  friend bool operator==(const FieldLocator&, const FieldLocator&) = default;
};

struct FieldMaps {
  // System id -> heading -> locator, both in ascending byte order.
  std::map<std::string, std::map<std::string, FieldLocator>> systems;
  friend bool operator==(const FieldMaps&, const FieldMaps&) = default;
};

// The UI Automation name of a control type without "UIA_" and "ControlTypeId" ("Edit" for
// 50004); empty outside 50000..50040.
std::string_view control_type_name(std::int32_t control_type);

// Reads the file's text: lenient about what is missing, strict about what is wrong.
base::Result<FieldMaps> parse_field_maps(std::string_view text);
// The file's text: pretty-printed, keys in byte order, empty texts and absent ordinals left out,
// no final line break.
std::string write_field_maps(const FieldMaps& memory);

// The configuration folder joined with ehr-fields.json; nothing without a configuration folder.
std::optional<std::filesystem::path> ehr_fields_path(const platform::Shell& shell);

// The memory in the file; empty when it is missing or unreadable. An unreadable file is renamed
// to ehr-fields.json.bad (replacing an older one) with a warning, so no save overwrites it.
FieldMaps load_field_memory(const std::filesystem::path& path);

// Replaces the file with the memory, creating the folder; a failure is logged, not reported.
void save_field_memory(const platform::Shell& shell, const FieldMaps& memory);

// One read-modify-write cycle under the process-wide lock: loads the file afresh, applies
// `change`, and saves when it answers true. Answers what `change` answered. Overlapping changes
// of a learning session, a transfer and a forget never lose each other this way.
bool update_field_memory(const platform::Shell& shell, const std::function<bool(FieldMaps&)>& change);

// Stores the locator under the trimmed heading, removing every other heading of the system that
// scores 0.9 or more against it. True when the memory changed; a locator without automation id
// and ordinal, or a blank heading, stores nothing.
bool remember_field(FieldMaps& memory, std::string_view system, std::string_view heading, FieldLocator locator);

// Removes every learned field of one system from the file (no save and no log when it has none).
void forget_ehr_fields(const platform::Shell& shell, std::string_view system);

// A locator for a live element: its trimmed automation id, class name and control-type name,
// `nav`, and `ordinal` only when the automation id is empty.
FieldLocator build_field_locator(const platform::AutomationElement& element, std::optional<std::uint64_t> ordinal,
                                 std::string nav);

// The element's position among the text fields of the window's walk; nothing when it is not
// among them or the window cannot be opened.
std::optional<std::uint64_t> field_ordinal(platform::UiAutomation& automation, platform::WindowHandle window,
                                           const platform::AutomationElement& element, const base::Clock& clock);

// The name of the first navigation item of the window that reports itself selected.
std::optional<std::string> selected_navigation_name(platform::UiAutomation& automation,
                                                    const platform::AutomationElement& window_element);

}  // namespace morvane::ehr
