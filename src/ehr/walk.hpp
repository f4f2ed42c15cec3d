#pragma once
// A record window seen through UI Automation: starting it on a thread, opening a window's tree,
// the walk that lists the window's writable text fields with a label each, and the window's
// navigation items (tree items) with the test for the selected one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/automation.hpp"

namespace morvane::ehr {

// A field of the walk: its label (trimmed, 1 to 80 characters) and the Edit or Document element.
struct TextField {
  std::string label;
  platform::Element element;
};

// A tree item of the window with its trimmed name (1 to 80 characters).
struct NavigationItem {
  std::string name;
  platform::Element element;
};

inline constexpr std::size_t walk_element_budget = 6000;
inline constexpr std::chrono::seconds walk_time_budget{6};
inline constexpr std::size_t label_max_chars = 80;

// The contexts of the failures of opening a record window.
inline constexpr std::string_view ui_automation_init_context = "UI Automation init";
inline constexpr std::string_view window_element_context = "window element";
inline constexpr std::string_view tree_walker_context = "tree walker";

// An error as one line: the context, a colon, a blank and the cause with its own causes.
base::Error one_line(std::string_view context, const base::Error& cause);

// UI Automation on the calling thread; the failure as the facility reports it.
base::Result<std::unique_ptr<platform::UiAutomation>> start_ui_automation(platform::Automation& automation);

// What every walk of one record window needs, with the failures worded "UI Automation init: …",
// "window element: …" and "tree walker: …".
struct RecordWindowTree {
  std::unique_ptr<platform::UiAutomation> automation;
  platform::Element root;
  std::unique_ptr<platform::TreeWalker> walker;
};
base::Result<RecordWindowTree> open_record_window(platform::Automation& automation, platform::WindowHandle window);

// The elements below `element` in the walker's order; a failing first call gives none, a later
// failure ends the list.
std::vector<platform::Element> child_elements(const platform::TreeWalker& walker, const platform::AutomationElement& element);

// The writable text fields below `root` in pre-order, within the budget of 6000 elements and
// 6 seconds of `clock`. Never fails; unreadable elements are skipped with their subtrees.
std::vector<TextField> walk_text_fields(const platform::TreeWalker& walker, const platform::AutomationElement& root,
                                        const base::Clock& clock);

// The TreeItem descendants of `root` with a usable name, in the order UI Automation lists them;
// empty on any failure of the search.
std::vector<NavigationItem> navigation_items(platform::UiAutomation& automation, const platform::AutomationElement& root);

// The element's SelectionItem pattern reports it selected; false without the pattern or on failure.
bool is_selected_item(platform::AutomationElement& element);

// What the Value pattern says of writing.
enum class ReadOnlyState : std::uint8_t { read_only, writable, undetermined };
ReadOnlyState value_is_read_only(platform::AutomationElement& element);

// The element's name trimmed, when it has 1 to 80 characters.
std::optional<std::string> usable_name(std::string_view name);

}  // namespace morvane::ehr
