/*
 * Writes sections of a note into fields of a simulated record window and checks both what is
 * reported and what the field then holds. The fixture looks up a UI Automation element for a node
 * of the model and gives it to paste_and_verify with the window. Tests set failures or delays on
 * the simulation first and read the text back from the model, so a write can be seen even where
 * the field does not report it. An ok result with a reason means that the text could not be
 * confirmed.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ehr/paste.hpp"
#include "ehr/transfer_fixture.hpp"

namespace morvane::ehr {
namespace {

using platform::sim::SimCall;
using platform::sim::SimElement;
using testing::TransferDesk;

TEST(FieldText, NormalisationAndMatching) {
  // CR LF becomes LF, and white space at line ends and around the text goes. Spaces and blank
  // lines within the text stay, as the third case shows.
  EXPECT_EQ(normalize_field_text("\r\n  Rad ett  \r\nRad två\t\r\n\r\n"), "Rad ett\nRad två");
  EXPECT_EQ(normalize_field_text(""), "");
  EXPECT_EQ(normalize_field_text("a  b\n\nc"), "a  b\n\nc");

  struct Row {
    // Verification accepts the text anywhere in the value, while the skip wants it as whole lines.
    // For Jag mår bra and Ja the first says true and the second false; were the looser test used
    // for the skip, the section Ja would be taken as present and not be written.
    const char* value;
    const char* text;
    bool matches;  // texts_match: verification after writing
    bool holds;    // field_already_holds: the skip before writing
  };
  const Row rows[] = {
      {"Förkylning\r\nFeber 38,5  \r\nHosta", "Feber 38,5\nHosta", true, true},
      {"Jag mår bra", "Ja", true, false},                 // a short text inside a line is no block
      {"Plan: Ja\nÅterbesök", "Ja", true, false},
      {"Ja\nÅterbesök", "Ja", true, true},
      {"feber", "Feber", false, false},                   // letter case counts
      {"Rad ett Rad två", "Rad ett\nRad två", false, false},  // merged lines do not
      {"vad som helst", "  \n ", true, true},             // nothing to write is always there
  };
  for (const Row& r : rows) {
    EXPECT_EQ(texts_match(r.value, r.text), r.matches) << r.value << " / " << r.text;
    EXPECT_EQ(field_already_holds(r.value, r.text), r.holds) << r.value << " / " << r.text;
  }
}

struct PasteTest : ::testing::Test {
  TransferDesk d;
  platform::sim::RecordWindow tc = platform::sim::add_local_takecare(*d.sim, *d.uia);
  // Declared after d, so it is released before the simulation it came from.
  std::unique_ptr<platform::UiAutomation> client = *d.uia->start();

  platform::Element element(std::string_view key) { return find_node(tc.at(key)); }

  // An element reference to a model node, found by comparing runtime ids with a fresh reference.
  platform::Element find_node(platform::sim::NodeId id) {
    auto root = client->element_from_handle(tc.window);
    // Only edits and documents are searched; a node of another control type gives a null element.
    for (std::int32_t type : {platform::control_type::edit, platform::control_type::document}) {
      auto found = client->find_all_descendants(**root, platform::PropertyCondition::control_type_is(type));
      for (auto& e : *found) {
        auto rid = e->runtime_id();
        // The third part of the runtime id carries the node id as a signed 32-bit number. The cast
        // through uint32 keeps a large id from being widened with its sign and then failing to
        // compare equal.
        if (rid && rid->size() == 3 && static_cast<platform::sim::NodeId>(static_cast<std::uint32_t>((*rid)[2])) == id) {
          return std::move(e);
        }
      }
    }
    return nullptr;
  }

  TransferDetail paste(std::string_view key, std::string_view text) {
    auto e = element(key);
    EXPECT_TRUE(e) << key;
    return paste_and_verify(*d.injection, *e, text, tc.window);
  }
};

TEST_F(PasteTest, WritableFieldsTakeTheValueWithCrLfAfterWhatTheyHeld) {
  EXPECT_EQ(paste("field.cause", "Rad 1\nRad 2"), (TransferDetail{.ok = true}));
  EXPECT_EQ(d.uia->text_of(tc.at("field.cause")), "Rad 1\r\nRad 2");

  // The trailing spaces go before the new text is joined on: Hosta with two spaces, then Feber and
  // Frossa, ends as three lines parted by CR LF.
  d.uia->set_text_of(tc.at("field.anamnes"), "Hosta  ");
  EXPECT_EQ(paste("field.anamnes", "Feber\nFrossa"), (TransferDetail{.ok = true}));
  EXPECT_EQ(d.uia->text_of(tc.at("field.anamnes")), "Hosta\r\nFeber\r\nFrossa");

  // The same section again writes nothing.
  EXPECT_EQ(paste("field.anamnes", "Feber\nFrossa"), (TransferDetail{.ok = true}));
  EXPECT_EQ(d.uia->text_of(tc.at("field.anamnes")), "Hosta\r\nFeber\r\nFrossa");
}

TEST_F(PasteTest, AShortTextInsideALineIsWrittenAllTheSame) {
  d.uia->set_text_of(tc.at("field.cause"), "Jag mår bra");
  EXPECT_TRUE(paste("field.cause", "Ja").ok);
  EXPECT_EQ(d.uia->text_of(tc.at("field.cause")), "Jag mår bra\r\nJa");
}

TEST_F(PasteTest, ADocumentWithoutValueIsPastedAtItsEndOnANewLine) {
  d.uia->set_text_of(tc.at("field.assessment"), "Tidigare bedömning");
  // The paste goes through the clipboard, so the user's own text is put there first to show that
  // it is back afterwards.
  d.sim->put_clipboard_text("användarens urklipp");
  EXPECT_EQ(paste("field.assessment", "Trolig virusinfektion"), (TransferDetail{.ok = true}));
  EXPECT_EQ(d.uia->text_of(tc.at("field.assessment")), "Tidigare bedömning\nTrolig virusinfektion");
  EXPECT_EQ(d.sim->clipboard_text(), "användarens urklipp");
}

TEST_F(PasteTest, AFieldThatNeverReportsItsValueIsAppendedByPasteAndUnconfirmedAtOnce) {
  const auto id = tc.at("field.anamnes");
  d.uia->set_text_of(id, "Befintlig text");
  d.uia->fail(id, SimCall::value);
  d.uia->fail(id, SimCall::text);
  const auto before = d.clock->now();
  const TransferDetail r = paste("field.anamnes", "Ny text");
  EXPECT_EQ(r, (TransferDetail{.ok = true, .reason = std::string(unconfirmed_reason)}));
  // Its content was kept: no SetValue over what could not be read.
  EXPECT_EQ(d.uia->text_of(id), "Befintlig text\nNy text");
  // With neither value nor text readable there is nothing to verify against, so the paste must
  // answer before the verification time has run out.
  EXPECT_LT(d.clock->now() - before, verify_timeout);
}

TEST_F(PasteTest, LateReportsAreWaitedForUpTo800Milliseconds) {
  // 350 ms falls within the wait, so this text is confirmed; the 2 s of the next field do not, and
  // its result is unconfirmed although the text arrived.
  const auto quick = d.uia->add(tc.at("page.note"), SimElement{.control_type = platform::control_type::edit,
                                                                 .name = "Snabb",
                                                                 .keyboard_focusable = true,
                                                                 .value = SimElement::Value::writable,
                                                                 .control_class = "Edit",
                                                                 .reports_late = std::chrono::milliseconds(350)});
  const auto slow = d.uia->add(tc.at("page.note"), SimElement{.control_type = platform::control_type::edit,
                                                                .name = "Långsam",
                                                                .keyboard_focusable = true,
                                                                .value = SimElement::Value::writable,
                                                                .control_class = "Edit",
                                                                .reports_late = std::chrono::seconds(2)});
  auto q = find_node(quick);
  EXPECT_EQ(paste_and_verify(*d.injection, *q, "Text", tc.window), (TransferDetail{.ok = true}));
  auto s = find_node(slow);
  EXPECT_EQ(paste_and_verify(*d.injection, *s, "Text", tc.window),
            (TransferDetail{.ok = true, .reason = std::string(unconfirmed_reason)}));
  EXPECT_EQ(d.uia->text_of(slow), "Text");
}

TEST_F(PasteTest, AFieldThatIgnoresSetValueIsReportedUnconfirmed) {
  const auto id = d.uia->add(tc.at("page.note"), SimElement{.control_type = platform::control_type::edit,
                                                              .name = "Egenritad",
                                                              .keyboard_focusable = true,
                                                              .value = SimElement::Value::writable,
                                                              .control_class = "Edit",
                                                              .ignores_set_value = true});
  auto e = find_node(id);
  // SetValue has no effect here, so ok does not prove that the text is in the field; the reason
  // has to be read with it.
  EXPECT_EQ(paste_and_verify(*d.injection, *e, "Text", tc.window),
            (TransferDetail{.ok = true, .reason = std::string(unconfirmed_reason)}));
  EXPECT_EQ(d.uia->text_of(id), "");
}

TEST_F(PasteTest, FocusRefusedSendsNoKey) {
  d.uia->fail(tc.at("field.assessment"), SimCall::set_focus);
  // Cleared so that the check below sees only keys sent by this paste. Without focus in the field,
  // keys would land in whatever control holds it.
  d.sim->clear_sent_batches();
  EXPECT_EQ(paste("field.assessment", "Text"), (TransferDetail{.ok = false, .reason = std::string(focus_refused_reason)}));
  EXPECT_TRUE(d.sim->sent_batches().empty());
  EXPECT_EQ(d.uia->text_of(tc.at("field.assessment")), "");
}

TEST_F(PasteTest, EveryInjectorFailingIsAFailedPasteWithBothErrorsLogged) {
  log::Capture capture;
  // Neither WM_PASTE nor Ctrl+V reaches a control that ignores both.
  d.sim->fail_clipboard(platform::sim::ClipboardOp::set_text, "clipboard busy");
  EXPECT_EQ(paste("field.assessment", "Text"), (TransferDetail{.ok = false, .reason = std::string(paste_failed_reason)}));
  EXPECT_TRUE(capture.contains("ehr paste failed: paste failed: wmpaste: setting clipboard: clipboard busy; "
                               "clipboard: setting clipboard: clipboard busy"));
  EXPECT_EQ(d.uia->text_of(tc.at("field.assessment")), "");
}

TEST_F(PasteTest, AFailedEndKeyStillReleasesControl) {
  // Only End is refused, when Control is already down for Ctrl+End. Left down, it would turn the
  // user's next keys into shortcuts.
  d.sim->fail_keys([](const platform::KeyEvent& e) { return e.vk == platform::keys::end.vk; }, "end refused");
  EXPECT_EQ(paste("field.assessment", "Text").reason, std::string(paste_failed_reason));
  EXPECT_TRUE(d.sim->keys_down().empty());
}

TEST_F(PasteTest, NothingIsTypedOnceAnotherWindowIsInFront) {
  const auto pid = d.sim->add_process(R"(C:\Program Files\Chat\Chat.exe)");
  const auto chat = d.sim->add_window(pid, {.title = "Chatt - nytt meddelande"});
  const auto input = d.sim->add_control(chat, {.class_name = "Edit"});
  // A notification takes the foreground right after Ctrl+End (three batches of keys).
  d.sim->steal_foreground_after_keys(3, input);
  EXPECT_EQ(paste("field.assessment", "Text"), (TransferDetail{.ok = false, .reason = std::string(paste_failed_reason)}));
  // Both places stay empty: the text neither reaches the chat nor is reported as failed while
  // standing in the record.
  EXPECT_EQ(d.sim->text_of(input), "");
  EXPECT_EQ(d.uia->text_of(tc.at("field.assessment")), "");
}

}  // namespace
}  // namespace morvane::ehr
