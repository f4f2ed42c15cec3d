/*
 * Writes a list of headed texts into the text fields of a record window and reports an outcome per
 * heading. Fields on the page shown are looked up by learned automation id, then by learned
 * position, then by label, and written; sections still without a field go to other pages, to a
 * free-text page or into another section's field. One Search object carries the state through
 * these steps, and their order matters, since later steps use the placements and handled flags of
 * earlier ones. Locators that worked are saved at the end for the next search.
 */
#include "ehr/field_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "base/unicode.hpp"
#include "ehr/headings.hpp"

namespace morvane::ehr {

namespace pc = platform::control_type;

namespace {

// All three are inclusive lower bounds on heading_similarity. Labels and navigation names may
// differ a good deal from the heading, while a learned heading or a related host must nearly equal
// it.
constexpr double label_threshold = 0.6;
constexpr double learned_threshold = 0.9;
constexpr double host_threshold = 0.9;

// Compared as prefixes of a normalised name, so entries must be in normalised form; a name that
// normalises to "anteckningar" matches "anteckning".
constexpr std::string_view free_text_prefixes[] = {"allmäntillstånd", "allmänt", "övrigt",
                                                   "fritext",         "anteckning", "kommentar"};

struct RelatedSection {
  std::string_view prefix;
  std::string_view host;
};
// A section whose normalised heading starts with `prefix` prefers the field of a placed section
// named like `host`: "diagnoser" looks for "bedömning" first.
constexpr RelatedSection related_sections[] = {{"diagnos", "bedömning"}, {"uppföljning", "plan"}, {"åtgärd", "plan"}};

bool is_free_text_name(std::string_view name) {
  const std::string normalized = normalize_heading(name);
  return std::any_of(std::begin(free_text_prefixes), std::end(free_text_prefixes),
                     [&](std::string_view p) { return normalized.starts_with(p); });
}

// One search's working values.
struct Search {
  Search(const SearchEnv& e, platform::WindowHandle w, std::string_view sys, const std::vector<TransferItem>& it)
      : env(e), window(w), system(sys), items(it), clock(*e.injection.platform().clock) {}

  // The environment and the items are borrowed and must outlive the search.
  const SearchEnv& env;
  platform::WindowHandle window;
  std::string system;
  const std::vector<TransferItem>& items;
  base::Clock& clock;

  RecordWindowTree tree;
  FieldMaps memory;
  std::vector<NavigationItem> nav;
  // The navigation item selected when the search began; it stays fixed, while `current` follows
  // each successful activation.
  std::optional<std::size_t> selected;
  std::string selected_name;
  std::optional<std::size_t> current;

  // Null until a field is found. The pointers borrow from elements owned by `walked` or `keep`, so
  // neither may let go of its elements during the search.
  std::vector<platform::AutomationElement*> field;        // per item
  std::vector<std::optional<FieldLocator>> field_locator; // per item: the locator that found it
  // Set only after a successful write, so an item with a placement can serve as host for another
  // section.
  std::vector<std::optional<SectionField>> placement;     // per item
  // Per item: an outcome of its own was stored. Two sections under one heading share a detail,
  // but each is written (or reported missing) on its own.
  std::vector<bool> handled;
  std::vector<std::string> claimed;
  std::vector<TextField> walked;
  // Runs parallel to `walked`: true where a field is already taken by a learned locator.
  std::vector<bool> used;
  std::vector<std::pair<std::size_t, std::size_t>> label_pairs;
  std::vector<std::pair<std::string, FieldLocator>> learned;  // remember_field calls to apply
  bool memory_changed = false;
  std::vector<platform::Element> keep;  // elements held until the search ends
  FieldSearchOutcome out;

  platform::AutomationElement* hold(platform::Element e) {
    // The pointer returned is to the element and not to its slot in `keep`, so later additions
    // leave it valid.
    keep.push_back(std::move(e));
    return keep.back().get();
  }

  TransferDetail write(platform::AutomationElement& element, std::string_view text) {
    return paste_and_verify(env.injection, element, text, window);
  }

  void remember(const std::string& heading, FieldLocator locator) {
    // The copy in memory serves the remaining items of this search; the list in `learned` is
    // replayed on the file by save().
    if (remember_field(memory, system, heading, locator)) memory_changed = true;
    learned.emplace_back(heading, std::move(locator));
  }

  std::optional<FieldLocator> locator_for(std::size_t item) const {
    return best_learned_locator(memory, system, items[item].heading);
  }

  // A locator without a page name counts as being on the page shown. With no item selected,
  // `selected_name` is empty and a locator that names a page is taken to be elsewhere.
  bool on_other_page(const FieldLocator& l) const { return !l.nav.empty() && l.nav != selected_name; }

  bool activate(std::size_t nav_index) {
    // `current` moves only on success, so after a failure it still names the last page that was
    // activated.
    if (!activate_item(*nav[nav_index].element, clock)) return false;
    current = nav_index;
    return true;
  }

  std::vector<TextField> page_fields() { return rewalk_after_activate(*tree.walker, *tree.root, clock); }

  // Step 4: fields by learned automation id on the page shown.
  void by_automation_id() {
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto locator = locator_for(i);
      if (!locator || on_other_page(*locator) || locator->automation_id.empty()) continue;
      auto found = tree.automation->find_first_descendant(
          *tree.root, platform::PropertyCondition::automation_id_is(locator->automation_id));
      if (!found || !*found) continue;
      platform::Element e = std::move(*found);
      // An id can belong to another sort of control than the one learned; such a match is refused,
      // and the later steps look for the field instead.
      if (!locator->control_type.empty()) {
        auto type = e->control_type();
        if (!type || control_type_name(*type) != locator->control_type) continue;
      }
      // Only a field known to be read-only is refused; any other answer lets the write try.
      if (value_is_read_only(*e) == ReadOnlyState::read_only) continue;
      field[i] = hold(std::move(e));
      field_locator[i] = *locator;
      claimed.push_back(locator->automation_id);
    }
    out.remembered = static_cast<std::uint64_t>(std::count_if(field.begin(), field.end(), [](auto* f) { return f; }));
  }

  void walk() {
    walked = walk_text_fields(*tree.walker, *tree.root, clock);
    out.walked = true;
    out.fields = walked.size();
    used.assign(walked.size(), false);
    // Fields already found by id are marked as used, so position and label matching cannot give
    // them to another section. They stay in the list, because learned positions count all walked
    // fields.
    for (std::size_t k = 0; k < walked.size(); ++k) {
      auto id = walked[k].element->automation_id();
      if (id && !id->empty() && std::find(claimed.begin(), claimed.end(), *id) != claimed.end()) used[k] = true;
    }
  }

  // Step 6: learned positions.
  void by_ordinal() {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (field[i]) continue;
      auto locator = locator_for(i);
      if (!locator || on_other_page(*locator) || !locator->ordinal) continue;
      const std::uint64_t k = *locator->ordinal;
      // With three fields walked, positions 0 to 2 are valid and a learned 3 is passed over. Such
      // an item keeps a null field and gets its chance by label.
      if (k >= walked.size() || used[k]) continue;
      used[k] = true;
      field[i] = walked[k].element.get();
      field_locator[i] = *locator;
    }
  }

  // Step 7: labels.
  void by_label() {
    std::vector<std::size_t> pending;
    std::vector<std::string> headings;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (field[i]) continue;
      auto locator = locator_for(i);
      // A section learned on another page is left for other_pages(), even if a label here
      // resembles its heading.
      if (locator && on_other_page(*locator)) continue;
      pending.push_back(i);
      headings.push_back(items[i].heading);
    }
    std::vector<std::string> labels;
    // A used field gets an empty label, which assign_labels never matches; this keeps label
    // indexes equal to positions in `walked`.
    for (std::size_t k = 0; k < walked.size(); ++k) labels.push_back(used[k] ? std::string() : walked[k].label);
    const auto assigned = assign_labels(headings, labels);
    for (std::size_t p = 0; p < pending.size(); ++p) {
      if (!assigned[p]) continue;
      field[pending[p]] = walked[*assigned[p]].element.get();
      label_pairs.emplace_back(pending[p], *assigned[p]);
    }
  }

  std::optional<std::size_t> label_position(std::size_t item) const {
    for (const auto& [i, k] : label_pairs) {
      if (i == item) return k;
    }
    return std::nullopt;
  }

  // Step 8.
  void write_found() {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!field[i]) continue;
      TransferDetail d = write(*field[i], items[i].text);
      const bool ok = d.ok;
      out.details[items[i].heading] = std::move(d);
      // Set for a failed write too, so the placement steps do not try the same text a second time
      // elsewhere.
      handled[i] = true;
      if (!ok) continue;
      const auto position = label_position(i);
      // A label match records its position in the walk, other fields the locator that found them.
      // host_field() needs one or the other to find the field again after the page has changed.
      placement[i] = SectionField{.nav_index = selected,
                                  .field_index = position,
                                  .element = field[i],
                                  .locator = position ? std::nullopt : field_locator[i]};
    }
  }

  // Step 9.
  void remember_labels() {
    // Only label matches are learned here, since the other fields on this page came from memory
    // already. The locator gets the position and the page name along with the element.
    for (const auto& [i, k] : label_pairs) {
      auto it = out.details.find(items[i].heading);
      if (it == out.details.end() || !it->second.ok) continue;
      remember(items[i].heading, build_field_locator(*walked[k].element, k, selected_name));
    }
  }

  // The field of a page that a learned locator names: by automation id, else by position.
  std::optional<std::size_t> locate_on_page(const std::vector<TextField>& page, const FieldLocator& locator) {
    if (!locator.automation_id.empty()) {
      for (std::size_t k = 0; k < page.size(); ++k) {
        auto id = page[k].element->automation_id();
        if (id && *id == locator.automation_id) return k;
      }
    }
    // Also reached when the locator has an automation id that no field on this page bears.
    if (locator.ordinal && *locator.ordinal < page.size()) return static_cast<std::size_t>(*locator.ordinal);
    return std::nullopt;
  }

  std::optional<std::size_t> by_label_on_page(const std::vector<TextField>& page, const std::string& heading) {
    std::vector<std::string> labels;
    for (const auto& f : page) labels.push_back(f.label);
    if (auto a = assign_labels({heading}, labels).front()) return a;
    // A lone field is taken whatever its label says; with several fields and no label match,
    // nothing is chosen.
    if (page.size() == 1) return 0;
    return std::nullopt;
  }

  // Part of placement, step 1: other pages.
  void other_pages(const std::vector<std::size_t>& remaining) {
    if (nav.empty() || remaining.empty()) return;
    std::vector<std::size_t> visited;
    // The page shown has been searched already, so the search by name must not pick it again.
    if (selected) visited.push_back(*selected);
    for (std::size_t i : remaining) {
      const auto locator = locator_for(i);
      std::optional<std::size_t> target;
      if (locator && !locator->nav.empty()) {
        for (std::size_t n = 0; n < nav.size(); ++n) {
          if (nav[n].name == locator->nav) {
            target = n;
            break;
          }
        }
      }
      // Used when nothing was learned or no item bears the learned page name. Only this choice
      // respects `visited`; a learned page may be opened again for a second section.
      if (!target) target = best_navigation_item(nav, items[i].heading, visited);
      if (!target || !activate(*target)) continue;
      // Noted before the page is examined, so a page without a fitting field is not chosen by name
      // for the next section either.
      visited.push_back(*target);
      std::vector<TextField> page = page_fields();
      std::optional<std::size_t> chosen;
      // The learned id and position hold only for the page they were learned on, so they are not
      // applied to a page chosen by similarity.
      if (locator && nav[*target].name == locator->nav) chosen = locate_on_page(page, *locator);
      if (!chosen) chosen = by_label_on_page(page, items[i].heading);
      if (!chosen) continue;
      TransferDetail d = write(*page[*chosen].element, items[i].text);
      const bool ok = d.ok;
      out.details[items[i].heading] = std::move(d);
      handled[i] = true;
      if (!ok) continue;
      // Must come before the element is moved into `keep` below, as the locator is built from it.
      // It stores this page's name, so the next search can go straight there.
      remember(items[i].heading, build_field_locator(*page[*chosen].element, *chosen, nav[*target].name));
      placement[i] = SectionField{.nav_index = target, .field_index = chosen,
                                  .element = hold(std::move(page[*chosen].element))};
      ++out.navigated;
    }
  }

  // Placement, step 2: a free-text page under the navigation item named like the section.
  bool free_text(std::size_t i) {
    // Nothing is excluded here: a page that other_pages() visited in vain may still have a fitting
    // child.
    auto matched = best_navigation_item(nav, items[i].heading, {});
    if (!matched) return false;
    auto children = tree.automation->find_all_descendants(
        *nav[*matched].element, platform::PropertyCondition::control_type_is(pc::tree_item));
    if (!children) return false;
    const std::vector<std::string> names = child_item_names(*children);
    if (names.empty()) return false;
    auto candidate = std::find_if(names.begin(), names.end(), [](const std::string& n) { return is_free_text_name(n); });
    // Without a free-text name among the children, the first child is used.
    const std::string& name = candidate != names.end() ? *candidate : names.front();
    std::optional<std::size_t> found;
    // Searching starts after the parent, so an item of the same name earlier in `nav` is not taken
    // for the child.
    for (std::size_t n = *matched + 1; n < nav.size(); ++n) {
      if (nav[n].name == name) {
        found = n;
        break;
      }
    }
    if (!found || !activate(*found)) return false;
    std::vector<TextField> page = page_fields();
    if (page.empty()) return false;
    TransferDetail d = write(*page[0].element, items[i].text);
    if (d.ok) {
      placement[i] = SectionField{.nav_index = found, .field_index = 0, .element = hold(std::move(page[0].element))};
      ++out.placed;
      d = {.ok = true, .reason = fmt::format(placed_under_format, nav[*found].name), .placed_elsewhere = true};
    }
    out.details[items[i].heading] = std::move(d);
    // A failed write is final as well: returning true keeps the caller from trying a host field.
    // False means that nothing was written.
    handled[i] = true;
    return true;
  }

  std::optional<std::size_t> host_for(std::size_t i) const {
    const std::string normalized = normalize_heading(items[i].heading);
    for (const RelatedSection& r : related_sections) {
      if (!normalized.starts_with(r.prefix)) continue;
      for (std::size_t h = 0; h < items.size(); ++h) {
        if (placement[h] && heading_similarity(items[h].heading, r.host) >= host_threshold) return h;
      }
      // Only the first matching relation is considered; if its host has no placement, the
      // neighbours below are tried.
      break;
    }
    // Counts from i - 1 down to 0 without wrapping below zero, and does not run for i = 0. With
    // items 0 and 3 placed, item 2 goes to item 0, since earlier neighbours come before later
    // ones.
    for (std::size_t h = i; h-- > 0;) {
      if (placement[h]) return h;
    }
    for (std::size_t h = i + 1; h < items.size(); ++h) {
      if (placement[h]) return h;
    }
    return std::nullopt;
  }

  // Placement, step 3: appended to a related or neighbouring section's field.
  void host_field(std::size_t i) {
    const auto host = host_for(i);
    // Returning without an outcome, here and below, leaves the section to unplaced().
    if (!host) return;
    const SectionField& at = *placement[*host];
    platform::AutomationElement* target = at.element;
    // After a page change the stored element may no longer stand for the field on screen, so the
    // host's page is opened and the field looked up afresh.
    if (at.nav_index && at.nav_index != current) {
      if (!activate(*at.nav_index)) return;
      std::vector<TextField> page = page_fields();
      // A field found by its learned locator is found by it again, never taken by position.
      std::optional<std::size_t> k = at.field_index;
      if (!k && at.locator) k = locate_on_page(page, *at.locator);
      if (!k || *k >= page.size()) return;
      target = hold(std::move(page[*k].element));
    }
    // The heading goes in as a first line, as in "Plan:" followed by the text, so the section can
    // be told apart in a field it shares. No placement is set, so this section does not become a
    // host itself.
    TransferDetail d = write(*target, fmt::format("{}:\n{}", items[i].heading, items[i].text));
    if (d.ok) {
      d = {.ok = true, .reason = fmt::format(placed_under_format, items[*host].heading), .placed_elsewhere = true};
      ++out.placed;
    }
    out.details[items[i].heading] = std::move(d);
    handled[i] = true;
  }

  void place_remaining_sections() {
    std::vector<std::size_t> remaining;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!field[i]) remaining.push_back(i);
    }
    // Runs for all remaining sections before the loop below, so that host_for() can choose among
    // every placement made on other pages.
    other_pages(remaining);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (handled[i]) continue;
      if (!free_text(i)) host_field(i);
    }
    // Brings back the page that was selected at the start; if that fails, the outcomes stand.
    if (selected && current != selected) (void)activate_item(*nav[*selected].element, clock);
  }

  void unplaced() {
    // The reason "no text fields" needs a walk that found nothing and an empty navigation;
    // otherwise the text says that no field fits the heading.
    const bool nothing = out.walked && walked.empty() && nav.empty();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (handled[i]) continue;
      // Also over a sibling's outcome: part of what the heading holds did not land.
      out.details[items[i].heading] = {
          .ok = false, .reason = std::string(nothing ? no_text_fields_reason : no_heading_field_reason)};
    }
  }

  void save() {
    if (!memory_changed) return;
    // Applied to the file as it is now, so entries that learning saved meanwhile stay.
    update_field_memory(env.shell, [&](FieldMaps& m) {
      bool changed = false;
      // remember_field stands before `||` so that it runs for each entry; the other way round, the
      // first change would skip the rest.
      for (auto& [heading, locator] : learned) changed = remember_field(m, system, heading, locator) || changed;
      return changed;
    });
  }
};

}  // namespace

// Returns a copy, so the caller's locator stays valid when remember() changes the memory
// afterwards. An unknown system or no heading scoring at least 0.9 gives nothing, and among equal
// scores the last one in map order wins.
std::optional<FieldLocator> best_learned_locator(const FieldMaps& memory, std::string_view system,
                                                 std::string_view heading) {
  auto sys = memory.systems.find(std::string(system));
  if (sys == memory.systems.end()) return std::nullopt;
  const FieldLocator* best = nullptr;
  double best_score = 0;
  for (const auto& [learned, locator] : sys->second) {
    const double score = heading_similarity(learned, heading);
    if (score >= learned_threshold && score >= best_score) {
      best = &locator;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Pairs headings with labels greedily, best score first, using each heading and each label at most
// once. With A-X 0.8, A-Y 0.7 and B-X 0.9, B takes X first, A-X is then skipped and A gets Y. The
// result has one entry per heading, empty where nothing reached 0.6.
std::vector<std::optional<std::size_t>> assign_labels(const std::vector<std::string>& headings,
                                                      const std::vector<std::string>& labels) {
  std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < headings.size(); ++i) {
    for (std::size_t j = 0; j < labels.size(); ++j) {
      if (labels[j].empty()) continue;
      const double score = heading_similarity(headings[i], labels[j]);
      if (score >= label_threshold) pairs.emplace_back(score, i, j);
    }
  }
  // Equal scores go to the earlier heading, then to the earlier label, which makes the assignment
  // repeatable.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return std::get<2>(a) < std::get<2>(b);
  });
  std::vector<std::optional<std::size_t>> out(headings.size());
  std::vector<bool> label_taken(labels.size(), false);
  for (const auto& [score, i, j] : pairs) {
    if (out[i] || label_taken[j]) continue;
    out[i] = j;
    label_taken[j] = true;
  }
  return out;
}

std::optional<std::size_t> best_navigation_item(const std::vector<NavigationItem>& items, std::string_view heading,
                                                const std::vector<std::size_t>& excluded) {
  std::optional<std::size_t> best;
  double best_score = 0;
  for (std::size_t n = 0; n < items.size(); ++n) {
    if (std::find(excluded.begin(), excluded.end(), n) != excluded.end()) continue;
    const double score = heading_similarity(items[n].name, heading);
    // With `>=` the later of two equally good items wins, unlike in assign_labels.
    if (score >= label_threshold && score >= best_score) {
      best = n;
      best_score = score;
    }
  }
  return best;
}

// Tries selection first and invocation when selection is missing or fails. A success blocks for
// `activate_wait` to give the page time to change; false means that neither worked.
bool activate_item(platform::AutomationElement& element, base::Clock& clock) {
  if (auto pattern = element.selection_item_pattern(); pattern && *pattern && (*pattern)->select()) {
    clock.sleep_blocking(activate_wait);
    return true;
  }
  if (auto pattern = element.invoke_pattern(); pattern && *pattern && (*pattern)->invoke()) {
    clock.sleep_blocking(activate_wait);
    return true;
  }
  return false;
}

// Walks the window again and again until at least one text field appears, because a page may fill
// in some time after its activation. The deadline is checked after a walk, so there is at least
// one; an empty list means that time ran out.
std::vector<TextField> rewalk_after_activate(const platform::TreeWalker& walker, const platform::AutomationElement& root,
                                             base::Clock& clock) {
  const base::SteadyTime deadline = clock.now() + rewalk_timeout;
  for (;;) {
    std::vector<TextField> fields = walk_text_fields(walker, root, clock);
    if (!fields.empty()) return fields;
    if (clock.now() >= deadline) return {};
    clock.sleep_blocking(rewalk_pause);
  }
}

// Missing elements and unreadable or unusable names are left out, so positions in the result do
// not match those in `elements`.
std::vector<std::string> child_item_names(const std::vector<platform::Element>& elements) {
  std::vector<std::string> names;
  for (const platform::Element& e : elements) {
    if (!e) continue;
    auto name = e->name();
    if (!name) continue;
    if (auto usable = usable_name(*name)) names.push_back(std::move(*usable));
  }
  return names;
}

base::Result<FieldSearchOutcome> find_fields_by_heading(const SearchEnv& env, platform::WindowHandle window,
                                                        std::string_view system, const std::vector<TransferItem>& items) {
  // The one failure that ends the search with an error; from here on, problems with single
  // sections are reported in the outcome's details.
  auto tree = open_record_window(env.automation, window);
  if (!tree) return std::unexpected(tree.error());
  Search s(env, window, system, items);
  s.tree = std::move(*tree);
  // Without a path the memory stays empty, and the search relies on labels and navigation names.
  if (auto path = ehr_fields_path(env.shell)) s.memory = load_field_memory(*path);
  s.nav = navigation_items(*s.tree.automation, *s.tree.root);
  for (std::size_t n = 0; n < s.nav.size(); ++n) {
    if (is_selected_item(*s.nav[n].element)) {
      s.selected = n;
      s.selected_name = s.nav[n].name;
      break;
    }
  }
  s.current = s.selected;
  // The per-item lists must have their full size before the first step, as the steps index them by
  // item without checking.
  s.field.assign(items.size(), nullptr);
  s.field_locator.assign(items.size(), std::nullopt);
  s.placement.assign(items.size(), std::nullopt);
  s.handled.assign(items.size(), false);

  s.by_automation_id();
  // When the learned ids found every field, the walk of the whole window is spared, and the field
  // count is just the number of remembered ones.
  if (std::all_of(s.field.begin(), s.field.end(), [](auto* f) { return f != nullptr; })) {
    s.out.fields = s.out.remembered;
  } else {
    s.walk();
    s.by_ordinal();
    s.by_label();
  }
  // Fields on the page shown are written before place_remaining_sections() switches pages, and
  // before remember_labels(), which learns only from successful writes.
  s.write_found();
  s.remember_labels();
  s.place_remaining_sections();
  s.unplaced();
  s.save();
  FieldSearchOutcome out = std::move(s.out);
  return out;
}

}  // namespace morvane::ehr
