// The simulated UI Automation trees behave like a record system's: what is written through an
// element, typed or pasted lands in the field, and the element reads it back.
#include "platform/sim/automation.hpp"

#include <gtest/gtest.h>

#include "ehr/fixture.hpp"

namespace morvane::platform::sim {
namespace {

using ehr::testing::Desk;

// Member order matters: the record is added to the desk's simulators before the client starts, and
// the client is destroyed before the desk it came from.
struct SimLocalRecord : ::testing::Test {
  Desk desk;
  RecordWindow record = add_local_takecare(*desk.sim, *desk.uia);
  std::unique_ptr<UiAutomation> client = std::move(*desk.uia->start());

  // Moves the simulated focus to the control behind the record's node, then asks the client what
  // has the focus, as real code would. A failed lookup is recorded as a test failure and gives
  // null; callers dereference the result without a check.
  Element focus(std::string_view key) {
    desk.sim->focus(desk.uia->control_of(record.at(key)));
    auto e = client->focused_element();
    EXPECT_TRUE(e && *e);
    return e ? std::move(*e) : nullptr;
  }
};

TEST_F(SimLocalRecord, ValueWritesAndPastedKeysLandInTheSameField) {
  auto anamnes = focus("field.anamnes");
  auto value = std::move(*anamnes->value_pattern());
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->set_value("Hosta sedan\r\ntre dagar").has_value());
  EXPECT_EQ(desk.uia->text_of(record.at("field.anamnes")), "Hosta sedan\r\ntre dagar");

  // The user (or a paste through the keyboard) adds text to the focused field.
  desk.sim->put_clipboard_text(", ingen feber");
  // One chord: Control goes down first and up last, so that V is pressed while it is held.
  const KeyEvent ctrl_v[] = {KeyEvent::down(keys::control), KeyEvent::down(keys::v), KeyEvent::up(keys::v),
                             KeyEvent::up(keys::control)};
  ASSERT_TRUE(desk.sim->send_keys(ctrl_v).has_value());
  // Read through the pattern fetched before the paste, which shows that a pattern reads the live
  // field and not a snapshot. The pasted text lands after the existing text.
  EXPECT_EQ(value->value().value_or(""), "Hosta sedan\r\ntre dagar, ingen feber");
  auto text = std::move(*anamnes->text_pattern());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->document_text().value_or(""), "Hosta sedan\r\ntre dagar, ingen feber");
  // Nothing else changed.
  EXPECT_EQ(desk.uia->text_of(record.at("field.status1")), "");
}

TEST_F(SimLocalRecord, ReadOnlyAndDisabledFieldsRefuseWrites) {
  auto patient = focus("field.patient");
  auto value = std::move(*patient->value_pattern());
  ASSERT_TRUE(value);
  // The fallback is the wrong answer on purpose, so a call that fails also fails the test. The
  // other value_or defaults here work the same way.
  EXPECT_TRUE(value->is_read_only().value_or(false));
  EXPECT_FALSE(value->set_value("x").has_value());
  EXPECT_EQ(value->value().value_or(""), "19121212-1212");

  // The simulator can put the focus on a disabled field, while the element's own set_focus refuses
  // it.
  auto signed_by = focus("field.signed");
  EXPECT_FALSE(signed_by->is_enabled().value_or(true));
  EXPECT_FALSE(signed_by->set_focus().has_value());
  // A disabled field still hands out its value pattern; it is the write that is refused.
  EXPECT_FALSE((*signed_by->value_pattern())->set_value("x").has_value());
}

TEST_F(SimLocalRecord, FocusRuntimeIdsAndComparison) {
  auto status = focus("field.status1");
  auto plan = focus("field.plan");
  // The focus is on Plan after the two lookups above, so this call has to move it back for the
  // next check to hold.
  ASSERT_TRUE(status->set_focus().has_value());
  EXPECT_EQ(desk.sim->focused_control(), desk.uia->control_of(record.at("field.status1")));
  auto again = client->focused_element();
  ASSERT_TRUE(again && *again);
  // A second lookup of the same field gives the same runtime id, so identity can be tested by id
  // or by compare_elements instead of by pointer.
  EXPECT_EQ((*again)->runtime_id().value(), status->runtime_id().value());
  EXPECT_NE(plan->runtime_id().value(), status->runtime_id().value());
  EXPECT_TRUE(client->compare_elements(**again, *status).value_or(false));
  EXPECT_FALSE(client->compare_elements(*plan, *status).value_or(true));
  EXPECT_EQ(status->process_id().value_or(0), record.pid);
  auto label = plan->labeled_by();
  ASSERT_TRUE(label && *label);
  EXPECT_EQ((*label)->name().value_or(""), "Plan");
  // No label is a successful call with a null element, not an error.
  EXPECT_EQ(*status->labeled_by(), nullptr);
}

TEST_F(SimLocalRecord, PagesComeAndGoWithTheirItems) {
  auto root = std::move(*client->element_from_handle(record.window));
  // Tells a failed search from an empty one: an error fails the test, while "not found" comes back
  // as null for the caller to judge.
  auto by_id = [&](std::string id) {
    auto found = client->find_first_descendant(*root, PropertyCondition::automation_id_is(std::move(id)));
    EXPECT_TRUE(found.has_value());
    return found ? std::move(*found) : nullptr;
  };
  auto cause = by_id("txtKontaktorsak");
  ASSERT_TRUE(cause);
  EXPECT_EQ(by_id("txtStatus"), nullptr);
  // Selecting the navigation item swaps the page shown, so the Status field can now be found and
  // the element held in cause goes out of reach.
  desk.uia->select(record.at("nav.status"));
  ASSERT_NE(by_id("txtStatus"), nullptr);
  // An element of a page that is no longer shown stops answering, and answers again when its page
  // comes back.
  auto name = cause->automation_id();
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message(), SimAutomation::not_available_text);
  desk.uia->select(record.at("nav.note"));
  EXPECT_EQ(cause->automation_id().value_or(""), "txtKontaktorsak");
  auto items = client->find_all_descendants(*root, PropertyCondition::control_type_is(control_type::tree_item));
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 6u);
}

TEST_F(SimLocalRecord, RemovedElementsFailAndEveryReferenceIsCounted) {
  {
    // The inner scope releases this element before the final count. Removing the page makes its
    // calls fail, but the reference still has to be given back for the count to go from 1 to 0.
    auto anamnes = focus("field.anamnes");
    EXPECT_EQ(desk.uia->live_elements(), 1u);
    desk.uia->remove(record.at("page.note"));
    EXPECT_FALSE(anamnes->name().has_value());
    EXPECT_FALSE(anamnes->set_focus().has_value());
  }
  EXPECT_EQ(desk.uia->live_elements(), 0u);
}

TEST(SimAutomation, RemoteClientWindowShowsNoFields) {
  Desk desk;
  const auto remote = add_remote_cosmic(*desk.sim, *desk.uia);
  auto client = std::move(*desk.uia->start());
  auto root = std::move(*client->element_from_handle(remote.window));
  auto walker = std::move(*client->control_view_walker());
  auto child = std::move(*walker->first_child(*root));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->class_name().value_or(""), "IHWindowClass");
  // A null first child and a null next sibling mean that the tree ends at this one pane: a remote
  // client exposes the window but none of the record's fields.
  EXPECT_EQ(*walker->first_child(*child), nullptr);
  EXPECT_EQ(*walker->next_sibling(*child), nullptr);
  EXPECT_EQ(root->name().value_or(""), "Cosmic - vdi-03.region.local - Anslutning till fjärrskrivbord");
}

}  // namespace
}  // namespace morvane::platform::sim
