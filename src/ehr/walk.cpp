/*
 * Opens a record window's UI Automation tree and reads it in two ways: a depth-first walk that
 * pairs editable fields with labels, and a descendant search for tree items. Opening takes client,
 * root element and walker in that order and reports the first failure. The two readers report no
 * errors; a property that can't be read gets a default or drops its element. The elements handed
 * back stay usable for later calls, so callers own them.
 */
#include "ehr/walk.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "ehr/window.hpp"

namespace morvane::ehr {

namespace pc = platform::control_type;

base::Error one_line(std::string_view context, const base::Error& cause) {
  return base::Error(fmt::format("{}: {:#}", context, cause));
}

base::Result<std::unique_ptr<platform::UiAutomation>> start_ui_automation(platform::Automation& automation) {
  return automation.start();
}

base::Result<RecordWindowTree> open_record_window(platform::Automation& automation, platform::WindowHandle window) {
  RecordWindowTree tree;
  auto client = start_ui_automation(automation);
  if (!client) return base::fail(one_line(ui_automation_init_context, client.error()));
  tree.automation = std::move(*client);
  auto root = tree.automation->element_from_handle(window);
  // A call can succeed and still hold a null element. That case has no error to read, so a cause
  // is supplied for the message.
  if (!root || !*root) {
    return base::fail(one_line(window_element_context, root ? base::Error("no element for the window") : root.error()));
  }
  tree.root = std::move(*root);
  auto walker = tree.automation->control_view_walker();
  if (!walker || !*walker) {
    return base::fail(one_line(tree_walker_context, walker ? base::Error("no tree walker") : walker.error()));
  }
  tree.walker = std::move(*walker);
  return tree;
}

// The length is counted in Unicode scalars after trimming, not in bytes: 80 letters "å" pass
// although they take 160 bytes in UTF-8.
std::optional<std::string> usable_name(std::string_view name) {
  const std::string_view t = unicode::trim(name);
  const std::size_t n = unicode::count_scalars(t);
  if (n < 1 || n > label_max_chars) return std::nullopt;
  return std::string(t);
}

std::vector<platform::Element> child_elements(const platform::TreeWalker& walker, const platform::AutomationElement& element) {
  std::vector<platform::Element> out;
  auto child = walker.first_child(element);
  while (child && *child) {
    // The child has been moved from by now, so its sibling is asked for through the copy of the
    // pointer's new owner, the end of the list.
    out.push_back(std::move(*child));
    child = walker.next_sibling(*out.back());
  }
  return out;
}

ReadOnlyState value_is_read_only(platform::AutomationElement& element) {
  auto pattern = element.value_pattern();
  if (!pattern || !*pattern) return ReadOnlyState::undetermined;
  auto read_only = (*pattern)->is_read_only();
  if (!read_only) return ReadOnlyState::undetermined;
  return *read_only ? ReadOnlyState::read_only : ReadOnlyState::writable;
}

std::vector<TextField> walk_text_fields(const platform::TreeWalker& walker, const platform::AutomationElement& root,
                                        const base::Clock& clock) {
  const base::SteadyTime start = clock.now();
  // The last usable static text met so far. It isn't cleared after use: a text "Status" followed
  // by two unnamed edits labels both of them "Status".
  std::string label;
  std::size_t visited = 0;
  std::vector<TextField> fields;
  std::vector<platform::Element> stack = child_elements(walker, root);
  std::reverse(stack.begin(), stack.end());
  const auto descend = [&](const platform::AutomationElement& e) {
    // Children A, B, C are pushed as C, B, A, so A and its whole subtree are handled before B. The
    // label depends on this reading order.
    auto kids = child_elements(walker, e);
    stack.insert(stack.end(), std::make_move_iterator(kids.rbegin()), std::make_move_iterator(kids.rend()));
  };

  while (!stack.empty()) {
    platform::Element e = std::move(stack.back());
    stack.pop_back();
    ++visited;
    // Checked between elements only, so a slow call is not cut short here. Fields found before the
    // stop are still returned.
    if (visited > walk_element_budget || clock.now() - start > walk_time_budget) {
      log::debug(ehr_win_log_target, "ehr field walk stopped at budget", {{"visited", visited}});
      break;
    }
    auto type = e->control_type();
    if (!type || *type < pc::first || *type > pc::last) continue;
    const std::string name = e->name().value_or(std::string());

    // The subtree is left out too, so an edit inside a combo box is not listed.
    if (*type == pc::combo_box) continue;
    if (*type == pc::text) {
      if (auto usable = usable_name(name)) label = std::move(*usable);
      continue;
    }
    if (*type != pc::edit && *type != pc::document) {
      descend(*e);
      continue;
    }

    const ReadOnlyState state = value_is_read_only(*e);
    if (state == ReadOnlyState::read_only) {
      // A read-only document can be a page that holds editable fields, so its children are still
      // walked.
      if (*type == pc::document) descend(*e);
      continue;
    }
    // Without an answer on writing, a document must be keyboard focusable to count as a field;
    // otherwise it is treated as a container. An edit in the same state goes on as a field.
    if (state == ReadOnlyState::undetermined && *type == pc::document &&
        !e->is_keyboard_focusable().value_or(false)) {
      descend(*e);
      continue;
    }
    if (!e->is_enabled().value_or(true)) continue;

    // The element's own name wins, then the name of the element labelling it, then the preceding
    // text. With none of them the field is dropped.
    std::optional<std::string> found = usable_name(name);
    if (!found) {
      if (auto by = e->labeled_by(); by && *by) found = usable_name((*by)->name().value_or(std::string()));
    }
    if (!found) found = usable_name(label);
    if (found) fields.push_back({std::move(*found), std::move(e)});
  }
  return fields;
}

std::vector<NavigationItem> navigation_items(platform::UiAutomation& automation, const platform::AutomationElement& root) {
  std::vector<NavigationItem> items;
  auto found = automation.find_all_descendants(root, platform::PropertyCondition::control_type_is(pc::tree_item));
  if (!found) return items;
  for (platform::Element& e : *found) {
    if (!e) continue;
    auto name = e->name();
    if (!name) continue;
    if (auto usable = usable_name(*name)) items.push_back({std::move(*usable), std::move(e)});
  }
  return items;
}

bool is_selected_item(platform::AutomationElement& element) {
  auto pattern = element.selection_item_pattern();
  if (!pattern || !*pattern) return false;
  return (*pattern)->is_selected().value_or(false);
}

}  // namespace morvane::ehr
