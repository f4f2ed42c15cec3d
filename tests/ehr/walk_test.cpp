/*
 * Drives the record-window functions against simulated windows and a simulated UI Automation tree,
 * so no real record system is needed. A test loads or builds a tree, opens the window through
 * open_record_window, and passes the resulting walker, root or automation object to the field walk
 * or the navigation search. Results are judged by labels in walk order, by what reaches the
 * simulated controls, by captured log lines and by the number of live elements, which shows
 * whether handles were released. Failures are injected per node or per client call to pin down how
 * errors turn into skipped elements, fallback labels or empty results.
 */
#include "ehr/walk.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "ehr/fixture.hpp"
#include "ehr/window.hpp"

namespace morvane::ehr {
namespace {

namespace ct = platform::control_type;
using platform::sim::NodeId;
using platform::sim::SimCall;
using platform::sim::SimElement;
using testing::Desk;

// Copies the strings out, so the result holds no UI Automation element and the fields passed in
// can be released at once.
std::vector<std::string> labels(const std::vector<TextField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.label);
  return out;
}

std::vector<std::string> names(const std::vector<NavigationItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

// A window of its own with a tree built by the test.
struct Window {
  // Held by reference: the Desk must outlive the Window, so tests declare it first.
  Desk& desk;
  platform::WindowHandle handle;
  NodeId root;
  explicit Window(Desk& d) : desk(d) {
    handle = desk.sim->add_window(desk.sim->add_process(R"(C:\Nova\Nova.exe)"), {.title = "Nova"});
    root = desk.uia->root(handle);
  }
  NodeId add(NodeId parent, SimElement e) { return desk.uia->add(parent, std::move(e)); }
  NodeId text(NodeId parent, std::string name) { return add(parent, {.control_type = ct::text, .name = std::move(name)}); }
  // Enabled, focusable and writable by default, so when a case leaves such an edit out, the cause
  // is its surroundings, its missing label or an injected failure. Without a name it depends on a
  // label from elsewhere.
  NodeId edit(NodeId parent, std::string name = {}) {
    return add(parent, {.control_type = ct::edit, .name = std::move(name), .keyboard_focusable = true,
                        .value = SimElement::Value::writable});
  }
  // Opens the window afresh and returns only strings. The tree and the fields are gone when it
  // returns, which is why callers can expect zero live elements afterwards.
  std::vector<std::string> walk() {
    auto tree = open_record_window(*desk.uia, handle);
    // EXPECT with a separate return, because ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(tree.has_value());
    if (!tree) return {};
    return labels(walk_text_fields(*tree->walker, *tree->root, *desk.clock));
  }
};

TEST(WalkTextFields, LocalRecordWindowInWalkOrder) {
  Desk desk;
  const auto record = platform::sim::add_local_takecare(*desk.sim, *desk.uia);
  auto tree = open_record_window(*desk.uia, record.window);
  ASSERT_TRUE(tree.has_value());
  {
    auto fields = walk_text_fields(*tree->walker, *tree->root, *desk.clock);
    EXPECT_EQ(labels(fields), (std::vector<std::string>{"Kontaktorsak", "Anamnes", "Status", "Status", "Bedömning", "Plan",
                                                        "Behandling", "Diagnos"}));
    // Each entry is the field itself: a value written through it lands in that field's control.
    const char* keys[] = {"field.cause", "field.anamnes", "field.status1", "field.status2", "field.assessment",
                          "field.plan",  "field.treatment", "field.diagnoses"};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const NodeId node = record.at(keys[i]);
      // The fallback "?" keeps a failed read apart from an id that was read and is empty, which is
      // what five of the eight fields are expected to have.
      EXPECT_EQ(fields[i].element->automation_id().value_or("?"),
                i == 0 ? "txtKontaktorsak" : i == 6 ? "txtBehandling" : i == 7 ? "txtDiagnos" : "")
          << keys[i];
      // A field need not offer a value pattern, so the write is tried only where there is one.
      // Reading the text back through the node's own control shows that entry i is bound to
      // keys[i] and not to a neighbour with the same label, such as the two Status fields.
      if (auto value = fields[i].element->value_pattern(); value && *value) {
        ASSERT_TRUE((*value)->set_value("text " + std::to_string(i)).has_value());
        EXPECT_EQ(desk.sim->text_of(desk.uia->control_of(node)), "text " + std::to_string(i));
      }
    }
    // This field is labelled "Plan" although its own name is over the label limit, so the record
    // also covers the fallback to another label source.
    EXPECT_GT(unicode::count_scalars(*fields[5].element->name()), label_max_chars);
    EXPECT_EQ(desk.uia->live_elements(), fields.size() + 1);  // the fields and the root
  }
  // Leaving the block destroyed the fields and with them their elements; the root held by tree is
  // the one that remains.
  EXPECT_EQ(desk.uia->live_elements(), 1u);
  // Nothing of the read-only, disabled or combo-box fields was touched.
  EXPECT_EQ(desk.uia->text_of(record.at("field.patient")), "19121212-1212");
}

TEST(WalkTextFields, PagesAndNavigationItems) {
  Desk desk;
  const auto record = platform::sim::add_local_takecare(*desk.sim, *desk.uia);
  auto tree = open_record_window(*desk.uia, record.window);
  ASSERT_TRUE(tree.has_value());
  auto items = navigation_items(*tree->automation, *tree->root);
  EXPECT_EQ(names(items), (std::vector<std::string>{"Journalanteckning", "Status", "Allmäntillstånd", "Övrigt", "Läkemedel"}));
  std::vector<bool> selected;
  for (auto& item : items) selected.push_back(is_selected_item(*item.element));
  EXPECT_EQ(selected, (std::vector<bool>{true, false, false, false, false}));

  // Selecting the status page through its item shows that page's field only.
  auto select = items[1].element->selection_item_pattern();
  ASSERT_TRUE(select && *select);
  ASSERT_TRUE((*select)->select().has_value());
  EXPECT_TRUE(desk.uia->is_selected(record.at("nav.status")));
  EXPECT_FALSE(desk.uia->is_selected(record.at("nav.note")));
  // The same walker and root are used again after the page change: a walk reads the tree as it is
  // now, so the window need not be reopened.
  auto fields = walk_text_fields(*tree->walker, *tree->root, *desk.clock);
  ASSERT_EQ(labels(fields), std::vector<std::string>{"Status"});
  EXPECT_EQ(fields[0].element->automation_id().value_or(""), "txtStatus");

  // A child item is selected by invoking it, as a click would.
  auto invoke = items[3].element->invoke_pattern();
  ASSERT_TRUE(invoke && *invoke);
  ASSERT_TRUE((*invoke)->invoke().has_value());
  EXPECT_EQ(labels(walk_text_fields(*tree->walker, *tree->root, *desk.clock)), std::vector<std::string>{"Övrigt"});
  // The item was fetched before the second page change and still gives the current answer, so
  // selection is read from the live element and not remembered from the search.
  EXPECT_FALSE(is_selected_item(*items[1].element));
}

TEST(WalkTextFields, FieldRules) {
  // build fills an empty window and expect lists the labels in walk order. An empty list means
  // that no field may be found.
  struct Case {
    const char* name;
    std::function<void(Window&)> build;
    std::vector<std::string> expect;
  } cases[] = {
      {"the edit inside a combo box",
       [](Window& w) {
         // The text gives the walk a usable label and the edit has a name of its own, so the empty
         // result can come only from the combo box closing off its subtree.
         w.text(w.root, "Mall");
         w.edit(w.add(w.root, {.control_type = ct::combo_box}), "Val");
       },
       {}},
      {"a read-only edit and what is below it",
       [](Window& w) {
         // A read-only edit ends the descent, so the writable edit below it is lost too. The
         // read-only document in the next case is also left out, but its children are still
         // visited.
         const NodeId ro = w.add(w.root, {.control_type = ct::edit, .name = "Läst", .value = SimElement::Value::read_only});
         w.edit(ro, "Inuti");
       },
       {}},
      {"a read-only document is descended into",
       [](Window& w) {
         const NodeId doc = w.add(w.root, {.control_type = ct::document, .name = "Dok", .keyboard_focusable = true,
                                           .value = SimElement::Value::read_only});
         w.edit(doc, "Inuti");
       },
       {"Inuti"}},
      {"a document without a value pattern: focusable listed, not focusable descended",
       [](Window& w) {
         // With no value pattern to ask, keyboard focus decides for a document: "Fokus" is listed
         // itself, while "Inte" is treated as a container and yields its child "Barn".
         w.add(w.root, {.control_type = ct::document, .name = "Fokus", .keyboard_focusable = true});
         const NodeId plain = w.add(w.root, {.control_type = ct::document, .name = "Inte"});
         w.edit(plain, "Barn");
       },
       {"Fokus", "Barn"}},
      {"a listed document's children are not visited",
       [](Window& w) {
         const NodeId doc = w.add(w.root, {.control_type = ct::document, .name = "Dok", .keyboard_focusable = true,
                                           .value = SimElement::Value::writable});
         w.edit(doc, "Inuti");
       },
       {"Dok"}},
      {"a disabled edit",
       [](Window& w) {
         w.add(w.root, {.control_type = ct::edit, .name = "Av", .enabled = false, .value = SimElement::Value::writable});
       },
       {}},
      {"an edit without value pattern is still a field",
       [](Window& w) { w.add(w.root, {.control_type = ct::edit, .name = "Utan"}); },
       {"Utan"}},
      {"an unlabelled edit before any text",
       [](Window& w) {
         // A text labels only what comes after it. The first edit has no label at that point and
         // is dropped, so one "Status" is expected and not two.
         w.edit(w.root);
         w.text(w.root, "Status");
         w.edit(w.root);
       },
       {"Status"}},
      {"one text labels the following unlabelled fields across containers",
       [](Window& w) {
         // The current label belongs to the whole walk, not to a container, and using it does not
         // consume it: "Status" serves the edit beside it and the one inside the group, until
         // "Plan" replaces it.
         w.text(w.root, "Status");
         w.edit(w.root);
         w.edit(w.add(w.root, {.control_type = ct::group}));
         w.text(w.root, "Plan");
         w.edit(w.root);
       },
       {"Status", "Status", "Plan"}},
      {"blank and over-long texts leave the label; the text's children are never visited",
       [](Window& w) {
         // The no-break space trims to nothing and the 81 characters are one too many, so neither
         // replaces "Anamnes". The edit below the long text has a usable name, yet is missing
         // because the walk does not enter texts.
         w.text(w.root, "Anamnes");
         w.text(w.root, " \u00a0 ");
         const NodeId long_text = w.text(w.root, std::string(81, 'x'));
         w.edit(long_text, "Under texten");
         w.edit(w.root);
       },
       {"Anamnes"}},
      {"a name of exactly 80 characters is a label, 81 are not",
       [](Window& w) {
         // The limit is inclusive: 80 characters are taken as they are, while at 81 the name is
         // passed over and the current label "Status" is used.
         w.edit(w.root, std::string(80, 'a'));
         w.text(w.root, "Status");
         w.edit(w.root, std::string(81, 'b'));
       },
       {std::string(80, 'a'), "Status"}},
      {"labels are trimmed only",
       [](Window& w) { w.edit(w.root, " Anamnes: "); },
       {"Anamnes:"}},
      {"the labelling element's name comes before the current label",
       [](Window& w) {
         // The edit's own name is too long, which leaves two candidates. "Anamnes" comes later in
         // the walk than the edit, so it can be reached only through the explicit link, and it
         // must beat the current label "Status".
         w.text(w.root, "Status");
         const NodeId e = w.edit(w.root, std::string(81, 'x'));
         const NodeId label = w.text(w.add(w.root, {.control_type = ct::group}), "Anamnes");
         w.desk.uia->set_labeled_by(e, label);
       },
       {"Anamnes"}},
      {"an element whose control type cannot be read is skipped with its subtree",
       [](Window& w) {
         const NodeId g = w.add(w.root, {.control_type = ct::group});
         w.edit(g, "Borta");
         w.desk.uia->fail(g, SimCall::control_type);
         w.edit(w.root, "Kvar");
       },
       {"Kvar"}},
      {"a control type outside the known range is skipped with its subtree",
       [](Window& w) {
         // The two values lie on either side of the known range, so both bounds are checked.
         const NodeId g = w.add(w.root, {.control_type = 50041});
         w.edit(g, "Borta");
         w.edit(w.add(w.root, {.control_type = 49999}), "Borta");
       },
       {}},
      {"a failing name counts as empty, a failing enabled state as enabled",
       [](Window& w) {
         // Two failures on one edit: the unreadable name falls back to "Plan", and the unreadable
         // enabled state must not drop the field, or the list would be empty.
         w.text(w.root, "Plan");
         const NodeId e = w.edit(w.root, "Namn");
         w.desk.uia->fail(e, SimCall::name);
         w.desk.uia->fail(e, SimCall::enabled);
       },
       {"Plan"}},
      {"a failing focusable state counts as not focusable",
       [](Window& w) {
         // Without the failure this document would be listed as "Dok". Counted as not focusable,
         // it becomes a container, and the edit inside is found instead.
         const NodeId d = w.add(w.root, {.control_type = ct::document, .name = "Dok", .keyboard_focusable = true});
         w.desk.uia->fail(d, SimCall::keyboard_focusable);
         w.edit(d, "Inuti");
       },
       {"Inuti"}},
      {"a failing value pattern is no answer: an edit is then a field",
       [](Window& w) {
         // The same element is left out when its read-only state can be read. When the question
         // fails, the edit is kept as if it had no value pattern.
         const NodeId e = w.add(w.root, {.control_type = ct::edit, .name = "Läst", .value = SimElement::Value::read_only});
         w.desk.uia->fail(e, SimCall::is_read_only);
       },
       {"Läst"}},
      {"a failing first child hides the children; a failing next sibling ends the list",
       [](Window& w) {
         // Losing the group's children does not stop the walk, which goes on to A. A itself is
         // still listed, but B can be reached only through A's next sibling and is lost.
         const NodeId g = w.add(w.root, {.control_type = ct::group});
         w.edit(g, "Dold");
         w.desk.uia->fail(g, SimCall::first_child);
         const NodeId a = w.edit(w.root, "A");
         w.edit(w.root, "B");
         w.desk.uia->fail(a, SimCall::next_sibling);
       },
       {"A"}},
      {"an element that fails every call",
       [](Window& w) {
         w.edit(w.root, "Hel");
         w.desk.uia->fail(w.edit(w.root, "Trasig"), SimCall::all);
       },
       {"Hel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Desk for each case keeps injected failures and nodes from leaking into the next one.
    Desk desk;
    Window w(desk);
    c.build(w);
    EXPECT_EQ(w.walk(), c.expect);
    // Checked for the failure cases too, so skipping an element or cutting a list short must also
    // release what was held.
    EXPECT_EQ(desk.uia->live_elements(), 0u);
  }
}

TEST(WalkTextFields, StopsAfterSixThousandElements) {
  // 6000 is exactly at the limit and must finish without a log line. With 9000, the walk stops on
  // taking element 6001, which is counted in the logged number but not examined, so both sizes
  // give the same 1000 fields.
  for (const std::size_t total : {std::size_t{6000}, std::size_t{9000}}) {
    SCOPED_TRACE(total);
    Desk desk;
    const auto record = platform::sim::add_large_cosmic(*desk.sim, *desk.uia, total);
    auto tree = open_record_window(*desk.uia, record.window);
    ASSERT_TRUE(tree.has_value());
    log::Capture capture;
    const auto fields = walk_text_fields(*tree->walker, *tree->root, *desk.clock);
    // Every sixth element is a field: 1000 among the first 6000.
    ASSERT_EQ(fields.size(), 1000u);
    EXPECT_EQ(fields.back().label, "Rubrik 999");
    const auto lines = capture.texts(ehr_win_log_target);
    if (total == 6000) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"ehr field walk stopped at budget visited=6001"});
    }
    EXPECT_EQ(desk.uia->live_elements(), fields.size() + 1);
  }
}

TEST(WalkTextFields, StopsAfterSixSecondsOfASlowRecordSystem) {
  Desk desk;
  const auto record = platform::sim::add_large_cosmic(*desk.sim, *desk.uia, 3000);
  // At 2 ms a call, the six-second budget pays for about 3000 calls. An element costs more than
  // one call, so time runs out before the 3000 elements do.
  desk.uia->set_call_cost(std::chrono::milliseconds(2));
  auto tree = open_record_window(*desk.uia, record.window);
  ASSERT_TRUE(tree.has_value());
  log::Capture capture;
  const auto start = desk.clock->now();
  const auto fields = walk_text_fields(*tree->walker, *tree->root, *desk.clock);
  const auto lines = capture.texts(ehr_win_log_target);
  ASSERT_EQ(lines.size(), 1u);
  // Takes the number after the equals sign, for example 6001 from "visited=6001".
  const auto visited = std::stoul(lines[0].substr(lines[0].find('=') + 1));
  EXPECT_LT(visited, 3000u);
  // The walk ends at the first element taken after the budget was spent, and the fields found are
  // those of the elements visited before.
  EXPECT_GT(desk.clock->now() - start, walk_time_budget);
  // The clock is checked per element, so the walk may overrun by the calls made for one element;
  // 40 ms leaves room for 20 of them.
  EXPECT_LT(desk.clock->now() - start, walk_time_budget + std::chrono::milliseconds(40));
  // The last counted element was not examined, hence the minus one. Fields sit at the third
  // element of each group of six, so adding 3 before dividing counts them: 2 examined elements
  // give 0 fields, 3 give 1 and 9 give 2.
  EXPECT_EQ(fields.size(), (visited - 1 + 3) / 6);
  EXPECT_EQ(desk.uia->live_elements(), fields.size() + 1);
}

// A clock that reads `later` every time after its first reading.
class JumpingClock : public base::ManualClock {
 public:
  explicit JumpingClock(base::Duration later) : later_(later) {}
  // The first reading serves as the start of the walk and later ones show a fixed elapsed time.
  // The count is never reset, so each walk needs a clock of its own.
  base::SteadyTime now() const override { return ManualClock::now() + (read_++ ? later_ : base::Duration{}); }

 private:
  base::Duration later_;
  mutable int read_ = 0;
};

TEST(WalkTextFields, ExactlySixSecondsStillContinues) {
  Desk desk;
  const auto record = platform::sim::add_local_takecare(*desk.sim, *desk.uia);
  auto tree = open_record_window(*desk.uia, record.window);
  ASSERT_TRUE(tree.has_value());
  const JumpingClock at_budget(walk_time_budget);
  EXPECT_EQ(walk_text_fields(*tree->walker, *tree->root, at_budget).size(), 8u);
  log::Capture capture;
  // One nanosecond over the budget is enough to stop at the first element, while exactly the
  // budget is not: the comparison is strict.
  const JumpingClock past_budget(walk_time_budget + std::chrono::nanoseconds(1));
  EXPECT_TRUE(walk_text_fields(*tree->walker, *tree->root, past_budget).empty());
  EXPECT_EQ(capture.texts(ehr_win_log_target), std::vector<std::string>{"ehr field walk stopped at budget visited=1"});
  EXPECT_EQ(desk.uia->live_elements(), 1u);
}

TEST(WalkTextFields, ElementsBelongToTheThreadThatStartedUiAutomation) {
  Desk desk;
  const auto record = platform::sim::add_local_takecare(*desk.sim, *desk.uia);
  auto tree = open_record_window(*desk.uia, record.window);
  ASSERT_TRUE(tree.has_value());
  std::vector<TextField> fields;
  // Joining before fields is read makes the access from this thread well defined. On the foreign
  // thread the element calls fail, and the walk turns that into an empty list, not an error.
  std::thread([&] { fields = walk_text_fields(*tree->walker, *tree->root, *desk.clock); }).join();
  EXPECT_TRUE(fields.empty());
  // The failed attempts on the other thread leave the root usable on its own thread.
  EXPECT_EQ(tree->root->control_type().value_or(0), ct::window);
  std::thread([&] {
    auto name = tree->root->name();
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().message(), platform::sim::SimAutomation::wrong_thread_text);
  }).join();
}

TEST(OpenRecordWindow, FailuresAreWordedWithTheirContext) {
  Desk desk;
  const auto record = platform::sim::add_local_takecare(*desk.sim, *desk.uia);
  using platform::sim::SimClientCall;
  desk.uia->fail_client(SimClientCall::start, "CoCreateInstance failed (0x80040154)");
  auto a = open_record_window(*desk.uia, record.window);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "UI Automation init: CoCreateInstance failed (0x80040154)");
  // Without this the start failure could still apply and hide the window error expected next.
  desk.uia->clear_failures();

  auto b = open_record_window(*desk.uia, platform::WindowHandle{0x99});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "window element: The parameter is incorrect. (0x80070057)");

  desk.uia->fail_client(SimClientCall::control_view_walker, "E_FAIL");
  auto c = open_record_window(*desk.uia, record.window);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "tree walker: E_FAIL");
  // The window itself was valid here, so this also shows that no element is left behind when
  // opening fails at the walker.
  EXPECT_EQ(desk.uia->live_elements(), 0u);
}

TEST(NavigationItems, EmptyOrFailingSearchesAndUnusableNames) {
  Desk desk;
  Window w(desk);
  auto tree = open_record_window(*desk.uia, w.handle);
  ASSERT_TRUE(tree.has_value());
  EXPECT_TRUE(navigation_items(*tree->automation, *tree->root).empty());

  // Three of the four items are unusable: one empty name, one above 80 characters and one that
  // cannot be read. The last is kept with its name trimmed, as field labels are.
  const NodeId t = w.add(w.root, {.control_type = ct::tree});
  w.add(t, {.control_type = ct::tree_item, .name = ""});
  w.add(t, {.control_type = ct::tree_item, .name = std::string(81, 'x')});
  w.desk.uia->fail(w.add(t, {.control_type = ct::tree_item, .name = "Trasig"}), SimCall::name);
  w.add(t, {.control_type = ct::tree_item, .name = " Status "});
  auto items = navigation_items(*tree->automation, *tree->root);
  EXPECT_EQ(names(items), std::vector<std::string>{"Status"});
  // No item reports itself selected: it has no SelectionItem pattern.
  EXPECT_FALSE(is_selected_item(*items[0].element));
  // Releases the item's element so that the final count covers the root alone.
  items.clear();

  // A failed search gives the same empty result as a window without items; the caller gets no
  // error to tell them apart.
  w.desk.uia->fail(w.root, SimCall::find);
  EXPECT_TRUE(navigation_items(*tree->automation, *tree->root).empty());
  EXPECT_EQ(desk.uia->live_elements(), 1u);
}

TEST(IsSelectedItem, FailuresAnswerFalse) {
  Desk desk;
  Window w(desk);
  const NodeId item = w.add(w.root, {.control_type = ct::tree_item, .name = "A", .selectable = true, .selected = true});
  auto tree = open_record_window(*desk.uia, w.handle);
  ASSERT_TRUE(tree.has_value());
  auto items = navigation_items(*tree->automation, *tree->root);
  ASSERT_EQ(items.size(), 1u);
  // Answers true first, so the false answers below come from the injected failures and not from an
  // item that was never selected.
  EXPECT_TRUE(is_selected_item(*items[0].element));
  desk.uia->fail(item, SimCall::is_selected);
  EXPECT_FALSE(is_selected_item(*items[0].element));
  // Clears the first failure so that the missing pattern alone has to produce the next false.
  desk.uia->clear_failures();
  desk.uia->fail(item, SimCall::selection_item_pattern);
  EXPECT_FALSE(is_selected_item(*items[0].element));
}

}  // namespace
}  // namespace morvane::ehr
