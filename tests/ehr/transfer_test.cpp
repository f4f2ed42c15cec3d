/*
 * Runs whole transfers against a simulated desktop and checks three things together: the text that
 * ended up in the fields, the result reported to the caller, and what is left on the clipboard. A
 * note normally goes section by section into fields found by learned location, by label or by page
 * name; sections without a field may go under another one, and when no field can be used the note
 * is typed at the focus. Learned locations are kept in a file between transfers, so tests write it
 * before a transfer or read it afterwards. Timing is measured on a simulated clock, and the last
 * part holds a transfer midway to test that a second one is refused.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "ehr/fieldmap.hpp"
#include "ehr/transfer_fixture.hpp"
#include "ehr/window.hpp"

namespace morvane::ehr {
namespace {

using platform::sim::NodeId;
using platform::sim::SimClientCall;
using platform::sim::SimElement;
using settings::EhrSystemSettings;
using settings::TransferMethod;
using testing::note;
using testing::TransferDesk;
namespace pc = platform::control_type;

SimElement edit(std::string name) { return platform::sim::record_edit(std::move(name)); }
SimElement tree_item(std::string name, bool selected = false) {
  return platform::sim::record_tree_item(std::move(name), selected);
}

TransferDetail ok() { return {.ok = true}; }
// A success with a reason attached; plain ok() means that the text was written and read back.
TransferDetail ok_because(std::string_view reason) { return {.ok = true, .reason = std::string(reason)}; }
TransferDetail failed(std::string_view reason) { return {.ok = false, .reason = std::string(reason)}; }

struct TakeCareTest : ::testing::Test {
  TransferDesk d;
  platform::sim::RecordWindow tc = platform::sim::add_local_takecare(*d.sim, *d.uia);

  std::string text(std::string_view key) { return d.uia->text_of(tc.at(key)); }

  // Loads, changes and saves the whole file, so that several calls in one test add up instead of
  // overwriting each other.
  void learn(const std::string& heading, FieldLocator locator) {
    FieldMaps memory = load_field_memory(*ehr_fields_path(*d.shell));
    memory.systems["takecare"][heading] = std::move(locator);
    save_field_memory(*d.shell, memory);
  }
  // Read from disk each time, so a test sees what a transfer really saved.
  FieldMaps memory() { return load_field_memory(*ehr_fields_path(*d.shell)); }

  // The keyboard's focus in the record window: its Kontaktorsak field.
  void focus_first_field() { d.sim->focus(d.uia->control_of(tc.at("field.cause"))); }
};

TEST_F(TakeCareTest, SectionsGoIntoTheFieldsTheirLabelsNameAndAreRemembered) {
  json::Value payload = note({{"Kontaktorsak", "Hosta sedan en vecka"},
                              {"Anamnes", "Torrhosta.\n\nIngen feber."},
                              {"Status", "AT gott."},
                              {"Bedömning", "Trolig virusinfektion."},
                              {"Plan", "Åter vid försämring."},
                              {"Behandling", "Hostmedicin."}});
  json::Value codes = json::Value::array();
  // The spaces and the empty code must vanish: the Diagnos field ends up with J06.9 and R05 on two
  // lines.
  for (const char* c : {" J06.9 ", "", "R05"}) codes.push_back(c);
  payload.push("diagnoses", std::move(codes));

  const TransferResult r = d.transfer("takecare", payload);
  EXPECT_EQ(r, (TransferResult{.success = true,
                               .details = {{"Anamnes", ok()}, {"Behandling", ok()}, {"Bedömning", ok()},
                                           {"Diagnos", ok()}, {"Kontaktorsak", ok()}, {"Plan", ok()},
                                           {"Status", ok()}}}));
  EXPECT_EQ(text("field.cause"), "Hosta sedan en vecka");
  // Line feeds in the note become CR LF in the field.
  EXPECT_EQ(text("field.anamnes"), "Torrhosta.\r\n\r\nIngen feber.");
  EXPECT_EQ(text("field.status1"), "AT gott.");
  EXPECT_EQ(text("field.status2"), "");
  EXPECT_EQ(text("field.assessment"), "Trolig virusinfektion.");
  EXPECT_EQ(text("field.plan"), "Åter vid försämring.");
  EXPECT_EQ(text("field.treatment"), "Hostmedicin.");
  EXPECT_EQ(text("field.diagnoses"), "J06.9\r\nR05");
  EXPECT_EQ(text("field.patient"), "19121212-1212");
  EXPECT_EQ(json::to_compact(write_transfer_result(r)),
            R"({"success":true,"details":{"Anamnes":{"ok":true},"Bedömning":{"ok":true},"Behandling":{"ok":true},)"
            R"("Diagnos":{"ok":true},"Kontaktorsak":{"ok":true},"Plan":{"ok":true},"Status":{"ok":true}}})");

  const FieldMaps remembered = memory();
  const auto& learned = remembered.systems.at("takecare");
  EXPECT_EQ(learned.at("Kontaktorsak").automation_id, "txtKontaktorsak");
  // Ordinals count a page's fields from 0, so Anamnes is the second field. Kontaktorsak is checked
  // by its automation id instead.
  EXPECT_EQ(learned.at("Anamnes").ordinal, 1u);
  EXPECT_EQ(learned.at("Anamnes").nav, "Journalanteckning");

  // The same note again writes nothing new.
  EXPECT_TRUE(d.transfer("takecare", payload).success);
  EXPECT_EQ(text("field.anamnes"), "Torrhosta.\r\n\r\nIngen feber.");
  EXPECT_EQ(text("field.diagnoses"), "J06.9\r\nR05");
}

TEST_F(TakeCareTest, LearnedFieldsWinOverLabels) {
  // Ordinal 3 is the second status field, so Anamnes lands there although a field labelled Anamnes
  // exists.
  learn("Anamnes", {.ordinal = 3, .nav = "Journalanteckning"});
  learn("Plan", {.automation_id = "txtDiagnos", .control_type = "Edit"});
  // "Planering" is looked up under the learned "Plan", so different wordings of a heading share
  // one memory entry. Status has nothing learned and still goes by its label.
  const TransferResult r = d.transfer("takecare", note({{"Anamnes", "A"}, {"Status", "S"}, {"Planering", "P"}}));
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(text("field.status2"), "A");
  EXPECT_EQ(text("field.status1"), "S");
  EXPECT_EQ(text("field.diagnoses"), "P");
  EXPECT_EQ(text("field.anamnes"), "");
  EXPECT_EQ(text("field.plan"), "");
}

TEST_F(TakeCareTest, AStaleLearnedIdGivesWayToTheLabelAndIsReplaced) {
  // No element has this id, so the lookup fails and the label has to decide. The transfer then
  // overwrites the entry with the field's real position.
  learn("Bedömning", {.automation_id = "borttaget", .control_type = "Document"});
  EXPECT_TRUE(d.transfer("takecare", note({{"Bedömning", "B"}})).success);
  EXPECT_EQ(text("field.assessment"), "B");
  EXPECT_EQ(memory().systems.at("takecare").at("Bedömning").ordinal, 4u);
}

TEST_F(TakeCareTest, SectionsOnOtherPagesAreWrittenThereAndThePageShownComesBack) {
  log::Capture capture;
  const TransferResult r = d.transfer("takecare", note({{"Anamnes", "A"}, {"Läkemedel", "Alvedon vb"}}));
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(text("field.meds"), "Alvedon vb");
  EXPECT_EQ(text("field.anamnes"), "A");
  // The transfer has to switch pages to reach Läkemedel, and must leave the user on the page shown
  // at the start.
  EXPECT_TRUE(d.uia->is_selected(tc.at("nav.note")));
  const FieldLocator meds = memory().systems.at("takecare").at("Läkemedel");
  EXPECT_EQ(meds.automation_id, "txtLakemedel");
  EXPECT_EQ(meds.nav, "Läkemedel");
  bool logged = false;
  for (const std::string& line : capture.texts(ehr_win_log_target)) {
    // Both parts must be on the same line: the transfer's own log entry, reporting exactly one
    // page change.
    logged = logged || (line.starts_with("ehr transfer ehr=takecare") && line.find("navigated=1") != std::string::npos);
  }
  EXPECT_TRUE(logged);

  // Learned with its page, it is found there again by its id.
  d.uia->set_text_of(tc.at("field.meds"), "");
  EXPECT_TRUE(d.transfer("takecare", note({{"Läkemedel", "Ipren"}})).success);
  EXPECT_EQ(text("field.meds"), "Ipren");
}

TEST_F(TakeCareTest, UnfoundAndUnconfirmedSectionsAreSummarisedAndTheFailedOnesPutOnTheClipboard) {
  // Two different troubles: Bedömning cannot take the focus, so it fails, while Kontaktorsak can
  // be written but not read back by value or by text, so it is only unconfirmed.
  d.uia->fail(tc.at("field.assessment"), platform::sim::SimCall::set_focus);
  d.uia->fail(tc.at("field.cause"), platform::sim::SimCall::value);
  d.uia->fail(tc.at("field.cause"), platform::sim::SimCall::text);
  const TransferResult r =
      d.transfer("takecare", note({{"Kontaktorsak", "K"}, {"Anamnes", "A"}, {"Bedömning", "B"}}));
  EXPECT_EQ(r.details, (std::map<std::string, TransferDetail>{{"Anamnes", ok()},
                                                              {"Bedömning", failed(focus_refused_reason)},
                                                              {"Kontaktorsak", ok_because(unconfirmed_reason)}}));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Överfört 2 av 3 rubriker till TakeCare. Ej överfört: Bedömning. De ligger i urklippet – "
                     "klicka i rätt fält och tryck Ctrl+V. Kontrollera i journalen: Kontaktorsak.");
  // Only the failed section is put here. Adding the unconfirmed one would invite the user to paste
  // it twice.
  EXPECT_EQ(d.sim->clipboard_text(), "Bedömning:\nB");
}

TEST_F(TakeCareTest, ASectionWithoutFieldOrHostIsReportedAndLeftOnTheClipboard) {
  // The only section in the note, so no other section has been written whose field could take it.
  // In a note that also has Anamnes, a section like this can go under that one.
  const TransferResult r = d.transfer("takecare", note({{"Sjukskrivning", "2 veckor"}}));
  EXPECT_EQ(r, (TransferResult{.success = false,
                               .error = "Överfört 0 av 1 rubriker till TakeCare. Ej överfört: Sjukskrivning. De ligger "
                                        "i urklippet – klicka i rätt fält och tryck Ctrl+V.",
                               .details = {{"Sjukskrivning", failed(no_heading_field_reason)}}}));
  EXPECT_EQ(d.sim->clipboard_text(), "Sjukskrivning:\n2 veckor");
  EXPECT_TRUE(d.uia->is_selected(tc.at("nav.note")));
}

TEST(FieldSearch, AWindowWithoutFieldsOrPagesGivesEverySectionTheSameReason) {
  TransferDesk d;
  const auto pid = d.sim->add_process(R"(C:\Program Files (x86)\TakeCare\TakeCare.exe)");
  const auto window = d.sim->add_window(pid, {.title = "TakeCare - Start"});
  d.uia->add(d.uia->root(window), {.control_type = pc::button, .name = "Logga in"});
  const std::vector<TransferItem> items = {{"Anamnes", "A"}, {"Plan", "P"}};
  // Calls the search directly to see its own outcome: the window was walked, no text fields were
  // found, and each heading gets the same reason.
  auto outcome = find_fields_by_heading({*d.injection, *d.uia, *d.shell}, window, "takecare", items);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->fields, 0u);
  EXPECT_TRUE(outcome->walked);
  EXPECT_EQ(outcome->details, (std::map<std::string, TransferDetail>{{"Anamnes", failed(no_text_fields_reason)},
                                                                     {"Plan", failed(no_text_fields_reason)}}));
  // The transfer then types the whole note into what has the focus.
  const auto edit_in_window = d.sim->add_control(window, {.class_name = "Edit"});
  d.sim->focus(edit_in_window);
  EXPECT_TRUE(d.transfer("takecare", note({{"Anamnes", "A"}, {"Plan", "P"}})).success);
  // Typed as one block, each section keeps its heading and a blank line separates them, since no
  // field tells them apart.
  EXPECT_EQ(d.sim->text_of(edit_in_window), "Anamnes:\nA\n\nPlan:\nP");
}

TEST_F(TakeCareTest, ARecordWindowClosingMidTransferStopsTheWritingTruthfully) {
  const auto pid = d.sim->add_process(R"(C:\Program Files\Chat\Chat.exe)");
  const auto chat = d.sim->add_window(pid, {.title = "Chatt"});
  const auto input = d.sim->add_control(chat, {.class_name = "Edit"});
  // Right after the Ctrl+End before Bedömning's paste, the record closes and the chat is in front.
  d.sim->after_keys(3, [&] {
    d.sim->close_window(tc.window);
    d.sim->focus(input);
  });
  // Kontaktorsak is finished before the window closes and stays ok. Bedömning is caught between
  // Ctrl+End and its paste, and Plan can no longer get the focus.
  const TransferResult r =
      d.transfer("takecare", note({{"Kontaktorsak", "K"}, {"Bedömning", "B"}, {"Plan", "P"}}));
  EXPECT_EQ(r.details, (std::map<std::string, TransferDetail>{{"Bedömning", failed(paste_failed_reason)},
                                                              {"Kontaktorsak", ok()},
                                                              {"Plan", failed(focus_refused_reason)}}));
  EXPECT_EQ(r.error, "Överfört 1 av 3 rubriker till TakeCare. Ej överfört: Bedömning, Plan. De ligger i urklippet – "
                     "klicka i rätt fält och tryck Ctrl+V.");
  // The chat had the focus when the paste was due, so an empty input shows that the foreground is
  // checked before pasting.
  EXPECT_EQ(d.sim->text_of(input), "");
  EXPECT_EQ(d.sim->clipboard_text(), "Bedömning:\nB\n\nPlan:\nP");
}

TEST_F(TakeCareTest, ASlowRecordSystemGetsATruthfulAnswerWithinTheBudgets) {
  d.uia->set_call_cost(std::chrono::milliseconds(40));  // every UI Automation call
  const auto before = d.clock->now();
  const TransferResult r =
      d.transfer("takecare", note({{"Kontaktorsak", "K"}, {"Anamnes", "A"}, {"Bedömning", "B"}, {"Plan", "P"}}));
  // Measured on the simulated clock, which the call cost moves forward, so the limit is tested
  // without really waiting.
  EXPECT_LT(d.clock->now() - before, std::chrono::seconds(30));
  // Running out of time may fail a section but may not drop it: four headings in, four details
  // out.
  ASSERT_EQ(r.details.size(), 4u) << json::to_compact(write_transfer_result(r));
  const std::map<std::string, std::string> field_of = {
      {"Kontaktorsak", "field.cause"}, {"Anamnes", "field.anamnes"}, {"Bedömning", "field.assessment"},
      {"Plan", "field.plan"}};
  for (const auto& [heading, detail] : r.details) {
    // The contents were chosen as the first letter of each heading, so the expected text can be
    // derived from the key: "Plan" gives "P".
    const std::string want = heading.substr(0, 1);
    // What is reported written and confirmed is in its field; nothing reported failed is anywhere.
    if (detail.ok && !detail.reason) {
      EXPECT_EQ(text(field_of.at(heading)), want) << heading;
    }
    if (!detail.ok) {
      EXPECT_EQ(text(field_of.at(heading)).find(want), std::string::npos) << heading;
    }
  }
  // No failure is reported as a success.
  if (r.success) {
    EXPECT_TRUE(std::all_of(r.details.begin(), r.details.end(), [](const auto& d) { return d.second.ok; }));
  }
}

TEST(FieldSearch, TwoSectionsUnderOneHeadingAreBothWrittenAndCountedAsOneHeading) {
  TransferDesk d;
  const auto pid = d.sim->add_process(R"(C:\Program Files (x86)\TakeCare\TakeCare.exe)");
  const auto window = d.sim->add_window(pid, {.title = "TakeCare - Journal"});
  const auto root = d.uia->root(window);
  const auto anamnes = d.uia->add(root, edit("Anamnes"));
  const auto assessment = d.uia->add(root, edit("Bedömning"));
  // Both ways in are blocked: writing the value directly, and focusing the field in order to
  // paste.
  d.uia->fail(assessment, platform::sim::SimCall::set_value);
  d.uia->fail(assessment, platform::sim::SimCall::set_focus);
  const TransferResult r = d.transfer("takecare", note({{"Anamnes", "A"}, {"Anamnes", "B"}, {"Bedömning", "C"}}));
  // The second section has no field of its own: it goes under the first, and is not lost.
  EXPECT_EQ(d.uia->text_of(anamnes), "A\r\nAnamnes:\r\nB");
  // Details are keyed by heading, so the two Anamnes sections share one entry, and it reports the
  // placed one. That is why three sections are summed up as "1 av 2".
  EXPECT_EQ(r.details, (std::map<std::string, TransferDetail>{{"Anamnes", {true, "Inlagd under Anamnes", true}},
                                                              {"Bedömning", failed(focus_refused_reason)}}));
  EXPECT_EQ(r.error, "Överfört 1 av 2 rubriker till TakeCare. Ej överfört: Bedömning. De ligger i urklippet – "
                     "klicka i rätt fält och tryck Ctrl+V.");
}

TEST_F(TakeCareTest, TheKeyboardMethodPastesWithTabsOrAsOneBlock) {
  focus_first_field();
  const auto before = d.clock->now();
  TransferResult r = d.transfer("takecare", note({{"Anamnes", "A"}, {"Status", "S"}}),
                                {.method = TransferMethod::keyboard, .tabs_between_fields = 2});
  // Pasting blind cannot be confirmed, so each section carries the unconfirmed reason. Here that
  // does not prevent success, unlike in the field-by-field summary.
  EXPECT_EQ(r, (TransferResult{.success = true,
                               .details = {{"Anamnes", ok_because(unconfirmed_reason)},
                                           {"Status", ok_because(unconfirmed_reason)}}}));
  EXPECT_EQ(text("field.cause"), "A\t\tS");
  // 200 ms in front, 200 before the first step, two pastes of 60 + 300, two Tabs of 40, then 80.
  EXPECT_EQ(d.clock->now() - before, std::chrono::milliseconds(200 + 200 + 2 * 360 + 2 * 40 + 80));

  d.uia->set_text_of(tc.at("field.cause"), "");
  d.sim->put_clipboard_text("eget urklipp");
  // With no tab count set, the note goes in as one block with its headings, where the tabbed form
  // pastes bare contents.
  r = d.transfer("takecare", note({{"Anamnes", "A"}, {"Status", "S"}}), {.method = TransferMethod::keyboard});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(text("field.cause"), "Anamnes:\nA\n\nStatus:\nS");
  // Pasting uses the clipboard, so after a success the user's own text has to be put back.
  EXPECT_EQ(d.sim->clipboard_text(), "eget urklipp");
}

TEST_F(TakeCareTest, AWindowThatTakesTheForegroundStopsTheKeyboardMethod) {
  focus_first_field();
  const auto pid = d.sim->add_process(R"(C:\Program Files\Chat\Chat.exe)");
  const auto chat = d.sim->add_window(pid, {.title = "Chatt"});
  const auto input = d.sim->add_control(chat, {.class_name = "Edit"});
  // The counter is set so that "A" is already in the record when the chat takes over; the next
  // paste must then be held back.
  d.sim->steal_foreground_after_keys(3, input);  // right after the first Ctrl+V
  const TransferResult r = d.transfer("takecare", note({{"Anamnes", "A"}, {"Status", "S"}, {"Plan", "P"}}),
                                      {.method = TransferMethod::keyboard, .tabs_between_fields = 1});
  EXPECT_EQ(r, (TransferResult{.success = false,
                               .error = "Kunde inte skriva in anteckningen i TakeCare. Den ligger i urklippet – "
                                        "klicka i journalfältet och tryck Ctrl+V.",
                               .details = {{"Anamnes", ok_because(unconfirmed_reason)},
                                           {"Plan", failed(paste_failed_reason)},
                                           {"Status", failed(paste_failed_reason)}}}));
  EXPECT_EQ(text("field.cause"), "A");
  EXPECT_EQ(d.sim->text_of(input), "");
  // The whole note is left here, including the section that was pasted, whereas the field-by-field
  // path leaves only the failed ones.
  EXPECT_EQ(d.sim->clipboard_text(), "Anamnes:\nA\n\nStatus:\nS\n\nPlan:\nP");
}

TEST_F(TakeCareTest, AFailureBeforeAnyPasteAnswersWithoutDetails) {
  focus_first_field();
  // Fails the first Control key event once, so the very first paste chord never gets through.
  d.sim->fail_keys([](const platform::KeyEvent& e) { return e.vk == platform::keys::control.vk; }, "blocked", 1);
  const TransferResult r = d.transfer("takecare", note({{"Anamnes", "A"}}), {.method = TransferMethod::keyboard});
  // Nothing was pasted, so there is nothing to say about single sections, and details stays empty.
  EXPECT_EQ(r, (TransferResult{.success = false,
                               .error = "Kunde inte skriva in anteckningen i TakeCare. Den ligger i urklippet – "
                                        "klicka i journalfältet och tryck Ctrl+V."}));
  EXPECT_EQ(json::to_compact(write_transfer_result(r)).find("details"), std::string::npos);
}

TEST_F(TakeCareTest, WithoutUiAutomationTheWholeNoteIsTyped) {
  focus_first_field();
  // The automation client cannot start at all. The transfer falls back to typing at the focus and
  // still succeeds, with the cause left in the log.
  d.uia->fail_client(SimClientCall::start, "CoInitializeEx failed");
  log::Capture capture;
  const TransferResult r = d.transfer("takecare", note({{"Anamnes", "A"}, {"Plan", "P"}}));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(text("field.cause"), "Anamnes:\nA\n\nPlan:\nP");
  EXPECT_TRUE(capture.contains("ehr transfer failed, typing: UI Automation init: CoInitializeEx failed ehr=takecare"));
}

TEST_F(TakeCareTest, HundredsOfSectionsAreAllAccountedFor) {
  json::Value parsed = json::Value::array();
  for (int i = 0; i < 400; ++i) {
    json::Value one = json::Value::object();
    // The headings differ by number because details are keyed by heading; equal ones would
    // collapse into fewer than 400 entries.
    one.push("heading", i == 0 ? std::string("Anamnes") : "Tillägg " + std::to_string(i));
    one.push("content", "rad " + std::to_string(i));
    parsed.push_back(std::move(one));
  }
  json::Value payload = json::Value::object();
  payload.push("parsedSections", std::move(parsed));
  const TransferResult r = d.transfer("takecare", payload);
  ASSERT_EQ(r.details.size(), 400u);
  // Every further section went under Anamnes, the one section with a field of its own.
  EXPECT_EQ(r.details.at("Tillägg 399"), (TransferDetail{true, "Inlagd under Anamnes", true}));
  EXPECT_TRUE(r.success) << r.error.value_or("");
  const std::string anamnes = text("field.anamnes");
  // The host's own text comes first without a heading, then each guest follows under its heading
  // line in note order.
  EXPECT_TRUE(anamnes.starts_with("rad 0\r\nTillägg 1:\r\nrad 1\r\n")) << anamnes.substr(0, 80);
  EXPECT_TRUE(anamnes.ends_with("Tillägg 399:\r\nrad 399"));
}

TEST_F(TakeCareTest, EarlyAnswers) {
  struct Row {
    const char* target;
    json::Value payload;
    EhrSystemSettings settings;
    const char* error;
  };
  // The rows also fix the order of the checks: an unknown target is reported even for an empty
  // payload, and ids are case sensitive. Sections with a blank heading or blank content count as
  // no content. The clipboard method needs no open window, while the default method does.
  const Row rows[] = {
      {"", note({{"Anamnes", "A"}}), {}, "Okänt journalsystem: "},
      {"TakeCare", note({{"Anamnes", "A"}}), {}, "Okänt journalsystem: TakeCare"},
      {"nosuch", json::Value::object(), {}, "Okänt journalsystem: nosuch"},
      {"takecare", json::Value::object(), {}, "Anteckningen har inget innehåll att överföra."},
      {"takecare", note({{"  ", "text"}, {"Plan", "  "}}), {}, "Anteckningen har inget innehåll att överföra."},
      {"cosmic", note({{"Anamnes", "A"}}), {},
       "Hittade inget öppet Cosmic-fönster. Öppna patientens journal och försök igen."},
      {"cosmic", note({{"Anamnes", "A"}}), {.method = TransferMethod::clipboard},
       "Anteckningen ligger i urklippet – klicka i Cosmic och tryck Ctrl+V."},
  };
  for (const Row& row : rows) {
    const TransferResult r = d.transfer(row.target, row.payload, row.settings);
    EXPECT_EQ(r, (TransferResult{.success = false, .error = row.error})) << row.target;
  }
  // Left by the last row, whose answer is success = false although the clipboard was filled: the
  // user still has to paste.
  EXPECT_EQ(d.sim->clipboard_text(), "Anamnes:\nA");
  d.sim->fail_clipboard(platform::sim::ClipboardOp::set_text, "busy");
  EXPECT_EQ(d.transfer("takecare", note({{"Anamnes", "A"}}), {.method = TransferMethod::clipboard}).error,
            "Kunde inte lägga anteckningen i urklippet.");
  // The clipboard method must not touch the record, even though its window is open.
  EXPECT_EQ(text("field.anamnes"), "");
}

TEST_F(TakeCareTest, ARemoteWindowIsTypedIntoWithTheLongerWaits) {
  auto remote = platform::sim::add_remote_cosmic(*d.sim, *d.uia);
  const auto surface = d.sim->add_control(remote.window, {.class_name = "IHWindowClass"});
  d.sim->focus(surface);
  const auto before = d.clock->now();
  const TransferResult r = d.transfer("cosmic", note({{"Anamnes", "A"}, {"Plan", "P"}}), {.tabs_between_fields = 1});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(d.sim->text_of(surface), "A\tP");
  // 200 + 500 + 2520 + 40 + 300 = 3560 ms. Against the local window, the wait before the first
  // step grows from 200 to 500, a paste from 360 to 1260 and the final wait from 80 to 300; a Tab
  // stays at 40.
  EXPECT_EQ(d.clock->now() - before, std::chrono::milliseconds(200 + 500 + 2 * 1260 + 40 + 300));
}

// A clock whose first blocking sleep on another thread holds until the test lets it go.
class GateClock : public base::ManualClock {
 public:
  void sleep_blocking(base::Duration d) override {
    // The exchange lets exactly one sleep through to the gate after arm(). Later sleeps just
    // advance the clock, which matters because setting a promise twice throws.
    if (armed_.exchange(false)) {
      entered_.set_value();
      release_.get_future().wait();
    }
    advance(d);
  }
  void arm() { armed_ = true; }
  // Promises work once, so one clock can hold one transfer; another round needs a new GateClock.
  std::promise<void> entered_;
  std::promise<void> release_;

 private:
  std::atomic<bool> armed_{false};
};

TEST(TransferQueue, ASecondTransferWhileOneRunsIsRefused) {
  TransferDesk d;
  auto gate = std::make_shared<GateClock>();
  // These injectors run on the gated clock, not on the desk's own, so that their sleep can be
  // held.
  auto inj = injection::register_injectors({}, injection::injection_platform(d.p, gate));
  auto tc = platform::sim::add_local_takecare(*d.sim, *d.uia);
  auto payload = *read_transfer_payload(note({{"Anamnes", "A"}}));
  // Armed after the setup, so that the first sleep to be caught belongs to the transfer.
  gate->arm();
  std::thread first([&] { (void)transfer_note({inj, d.p}, {}, "takecare", payload); });
  // Waits until the first transfer is really inside its sleep; without this the second could start
  // first and the test would depend on thread timing.
  gate->entered_.get_future().wait();
  EXPECT_TRUE(transfer_in_progress());
  EXPECT_EQ(transfer_note({inj, d.p}, {}, "takecare", payload),
            (TransferResult{.success = false, .error = std::string(transfer_busy_text)}));
  // Must come before the join: the first thread waits for this promise, and joining earlier would
  // hang.
  gate->release_.set_value();
  first.join();
  EXPECT_FALSE(transfer_in_progress());
  EXPECT_EQ(d.uia->text_of(tc.at("field.anamnes")), "A");
}

// A record of its own: the note page holds Anamnes and a field named "Fält 2" learned by position
// as Bedömning; the page Undersökning has no field, its child Övrigt has one.
struct PlacementTest : ::testing::Test {
  // The members build the window from the outside in. Each initialiser uses the ones above it, so
  // they cannot be reordered.
  TransferDesk d;
  std::uint32_t pid = d.sim->add_process(R"(C:\Program Files (x86)\TakeCare\TakeCare.exe)");
  platform::WindowHandle window = d.sim->add_window(pid, {.title = "TakeCare - Journal"});
  NodeId root = d.uia->root(window);
  NodeId tree = d.uia->add(root, {.control_type = pc::tree, .name = "Träd"});
  NodeId nav_note = d.uia->add(tree, tree_item("Anteckning", true));
  NodeId nav_exam = d.uia->add(tree, tree_item("Undersökning"));
  NodeId nav_findings = d.uia->add(nav_exam, tree_item("Fynd"));
  NodeId nav_other = d.uia->add(nav_exam, tree_item("Övrigt"));
  NodeId page_note = d.uia->add(root, {.control_type = pc::pane});
  NodeId anamnes = d.uia->add(page_note, edit("Anamnes"));
  NodeId assessment = d.uia->add(page_note, edit("Fält 2"));
  NodeId page_other = d.uia->add(root, {.control_type = pc::pane});
  NodeId other = d.uia->add(page_other, edit("Övrigt"));
  NodeId page_findings = d.uia->add(root, {.control_type = pc::pane});
  // Named differently from its page "Fynd", so a section headed "Fynd" can reach it only through
  // the page's name.
  NodeId findings = d.uia->add(page_findings, edit("Fyndlista"));

  PlacementTest() {
    // Ties each page to its navigation item. The note page is visible at the start because its
    // item was created as selected.
    d.uia->show_only_when_selected(page_note, nav_note);
    d.uia->show_only_when_selected(page_other, nav_other);
    d.uia->show_only_when_selected(page_findings, nav_findings);
    FieldMaps memory;
    // Ordinal 1 is the second field on the page, after Anamnes at 0. The name "Fält 2" gives no
    // hint, so this entry is the only link to Bedömning.
    memory.systems["takecare"]["Bedömning"] = {.ordinal = 1, .nav = "Anteckning"};
    save_field_memory(*d.shell, memory);
  }
};

TEST_F(PlacementTest, FreeTextPagesAndHostFieldsTakeWhatHasNoFieldOfItsOwn) {
  const TransferResult r = d.transfer("takecare", note({{"Anamnes", "Besvär"},
                                                        {"Sjukskrivning", "2 veckor"},
                                                        {"Undersökning", "Opåverkad"},
                                                        {"Bedömning", "Virus"},
                                                        {"Diagnos", "J06.9"}}));
  // Three routes in one note: Anamnes and Bedömning have fields of their own, Undersökning goes to
  // a child page's field, and the other two go under a section already placed. All of them count
  // as success.
  EXPECT_EQ(r, (TransferResult{.success = true,
                               .details = {{"Anamnes", ok()},
                                           {"Bedömning", ok()},
                                           {"Diagnos", {true, "Inlagd under Bedömning", true}},
                                           {"Sjukskrivning", {true, "Inlagd under Anamnes", true}},
                                           {"Undersökning", {true, "Inlagd under Övrigt", true}}}}));
  EXPECT_EQ(d.uia->text_of(anamnes), "Besvär\r\nSjukskrivning:\r\n2 veckor");
  // Written without its heading, while sections placed under another field bring theirs along as a
  // line of its own.
  EXPECT_EQ(d.uia->text_of(other), "Opåverkad");
  // The host learned by position is found by it again after its page is re-selected.
  EXPECT_EQ(d.uia->text_of(assessment), "Virus\r\nDiagnos:\r\nJ06.9");
  // Fynd is also a child page of Undersökning with one field, but the text must not go there as
  // well.
  EXPECT_EQ(d.uia->text_of(findings), "");
  EXPECT_TRUE(d.uia->is_selected(nav_note));
}

TEST_F(PlacementTest, ASectionNamedLikeAPageWithOneFieldIsWrittenThere) {
  const TransferResult r = d.transfer("takecare", note({{"Fynd", "Rassel höger"}}));
  EXPECT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(d.uia->text_of(findings), "Rassel höger");
  // The match by page name is remembered with its page, so a later transfer knows where to look.
  EXPECT_EQ(load_field_memory(*ehr_fields_path(*d.shell)).systems.at("takecare").at("Fynd").nav, "Fynd");
}

}  // namespace
}  // namespace morvane::ehr
