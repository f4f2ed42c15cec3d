#pragma once
// The field search: for each section of a note, the text field of a local record window that
// takes it, found by what was learned for its heading, by the fields' labels, on other pages of
// the record reached through its navigation items, or as a last resort a free-text field or the
// field of a related section; each written and verified, and the fields found remembered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "ehr/fieldmap.hpp"
#include "ehr/note_text.hpp"
#include "ehr/paste.hpp"
#include "ehr/walk.hpp"
#include "injection/injection.hpp"
#include "platform/automation.hpp"

namespace morvane::platform {
class Shell;
}

namespace morvane::ehr {

inline constexpr std::string_view no_text_fields_reason = "Hittade inga textfält i fönstret";
inline constexpr std::string_view no_heading_field_reason = "Hittade inget fält med den rubriken";
inline constexpr std::string_view placed_under_format = "Inlagd under {}";

inline constexpr std::chrono::milliseconds activate_wait{120};
inline constexpr std::chrono::milliseconds rewalk_timeout{1500};
inline constexpr std::chrono::milliseconds rewalk_pause{150};

struct FieldSearchOutcome {
  std::map<std::string, TransferDetail> details;  // by heading, ascending byte order
  std::uint64_t fields = 0;
  std::uint64_t remembered = 0;
  std::uint64_t navigated = 0;
  std::uint64_t placed = 0;
  bool walked = false;
};

// Where a written section's field is, to reach it again from another page.
struct SectionField {
  std::optional<std::size_t> nav_index{};
  std::optional<std::size_t> field_index{};
  platform::AutomationElement* element{nullptr};  // held by the search until it ends
  // The learned locator that found a field without a walk position.
  std::optional<FieldLocator> locator{};
};

// What a search works through.
struct SearchEnv {
  injection::InjectionState& injection;
  platform::Automation& automation;
  const platform::Shell& shell;
};

// The learned locator whose heading scores best (0.9 or more) against `heading`; on equal
// scores the later heading in byte order.
std::optional<FieldLocator> best_learned_locator(const FieldMaps& memory, std::string_view system,
                                                 std::string_view heading);

// A one-to-one assignment of labels to headings by score (0.6 or more), highest first, ties by
// heading position, then label position.
std::vector<std::optional<std::size_t>> assign_labels(const std::vector<std::string>& headings,
                                                      const std::vector<std::string>& labels);

// The navigation item not excluded whose name scores highest (0.6 or more); ties: the later one.
std::optional<std::size_t> best_navigation_item(const std::vector<NavigationItem>& items, std::string_view heading,
                                                const std::vector<std::size_t>& excluded);

// Selects the item, else invokes it; after either, waits 120 ms. False when neither worked.
bool activate_item(platform::AutomationElement& element, base::Clock& clock);

// Walks until a field shows or 1.5 s have passed, 150 ms between walks.
std::vector<TextField> rewalk_after_activate(const platform::TreeWalker& walker, const platform::AutomationElement& root,
                                             base::Clock& clock);

// Names trimmed, 1 to 80 characters, unreadable ones skipped.
std::vector<std::string> child_item_names(const std::vector<platform::Element>& elements);

// The `auto` method on a local record window already in front. Fails only when UI Automation,
// the window's element or the walker cannot be had ("UI Automation init: …", "window element: …",
// "tree walker: …").
base::Result<FieldSearchOutcome> find_fields_by_heading(const SearchEnv& env, platform::WindowHandle window,
                                                        std::string_view system, const std::vector<TransferItem>& items);

}  // namespace morvane::ehr
