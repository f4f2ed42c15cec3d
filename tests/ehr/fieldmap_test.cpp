/*
 * Tests the stored memory that leads from a record system's id and a heading to the locator of the
 * field on screen. The first tests cover the JSON text alone, the next ones the file: loading,
 * saving, changing and forgetting, also with a full disk, damaged content and several threads. The
 * last ones build locators from live elements of a simulated record window. Each file test has a
 * Desk with a roaming folder of its own, and most capture the log, since a failed save shows only
 * there and in the file.
 */
#include "ehr/fieldmap.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/file_size_limit.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "ehr/fixture.hpp"
#include "ehr/walk.hpp"

namespace morvane::ehr {
namespace {

namespace ct = platform::control_type;
using platform::sim::SimCall;
using testing::Desk;

// The values stand in the locator's field order: automation id, class name, control type, ordinal,
// nav. by_ordinal leaves the class name empty as well as the id, which matters wherever whole
// locators are compared.
FieldLocator by_id(std::string id, std::string nav = {}) { return {std::move(id), "Edit", "Edit", std::nullopt, std::move(nav)}; }
FieldLocator by_ordinal(std::uint64_t n, std::string nav = {}) { return {"", "", "Edit", n, std::move(nav)}; }

// Missing keys keep their defaults, unknown keys are skipped, and an array may stand for an object
// with its values in field order. The ordinal takes the full unsigned 64-bit range. A repeated
// system id replaces the earlier one whole: in the last case the second "c" holds only K, and the
// H of the first is gone.
TEST(FieldMapsFile, ReaderIsLenientAboutWhatIsMissing) {
  struct Case {
    std::string text;
    FieldMaps memory;
  } cases[] = {
      {"{}", {}},
      {R"({"systems": {}})", {}},
      {"[]", {}},
      {" \n\t{\"systems\":{}}\r\n ", {}},
      {R"({"version": 2, "systems": {"cosmic": {"Plan": {}}}})", {{{"cosmic", {{"Plan", {}}}}}}},
      {R"([{"cosmic": {"Plan": ["a", "B", "Edit", 3, "Status"]}}])", {{{"cosmic", {{"Plan", {"a", "B", "Edit", 3, "Status"}}}}}}},
      {R"({"systems": {"c": {"H": ["a"]}}})", {{{"c", {{"H", {"a", "", "", std::nullopt, ""}}}}}}},
      {R"({"systems": {"c": {"H": {"ordinal": null, "nav": "Sida", "extra": [1, {}]}}}})",
       {{{"c", {{"H", {"", "", "", std::nullopt, "Sida"}}}}}}},
      {R"({"systems": {"c": {"H": {"ordinal": 18446744073709551615}}}})",
       {{{"c", {{"H", {"", "", "", 18446744073709551615u, ""}}}}}}},
      // Repeated ids and headings keep their last value.
      {R"({"systems": {"c": {"H": {"automationId": "1"}, "H": {"automationId": "2"}}, "d": {}, "c": {"K": {}}}})",
       {{{"c", {{"K", {}}}}, {"d", {}}}}},
  };
  for (const auto& c : cases) {
    auto memory = parse_field_maps(c.text);
    ASSERT_TRUE(memory.has_value()) << c.text << ": " << memory.error().full();
    EXPECT_EQ(*memory, c.memory) << c.text;
  }
}

// The counterpart of the lenient cases. Repeated ids and headings are allowed, but a repeated
// fixed key such as "systems" or "nav" is an error. A null is accepted for the ordinal but not for
// the class name, 1.0 is no integer, and an array may be short but not longer than the fields it
// stands for.
TEST(FieldMapsFile, ReaderIsStrictAboutWhatIsWrong) {
  const std::string cases[] = {
      "",
      "not json",
      R"({"systems": {}} x)",
      "\xEF\xBB\xBF{}",
      R"({"systems": {"c": {"H": {"automationId": "a")",  // truncated
      R"({"systems": {}, "systems": {}})",
      R"({"systems": {"c": {"H": {"nav": "a", "nav": "b"}}}})",
      R"({"systems": {"c": {"H": {"automationId": 5}}}})",
      R"({"systems": {"c": {"H": {"className": null}}}})",
      R"({"systems": {"c": {"H": {"ordinal": "3"}}}})",
      R"({"systems": {"c": {"H": {"ordinal": -1}}}})",
      R"({"systems": {"c": {"H": {"ordinal": 1.0}}}})",
      R"({"systems": {"c": {"H": ["a", "b", "c", 1, "d", "e"]}}})",
      R"({"systems": {"c": {"H": "a"}}})",
      R"({"systems": {"c": []}})",
      R"({"systems": []})",
      R"([{}, {}])",
      R"("systems")",
      "null",
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse_field_maps(text).has_value()) << text;
}

TEST(FieldMapsFile, WriterIsExact) {
  FieldMaps one;
  one.systems["cosmic"]["Anamnes"] = {"txtAnamnes", "WindowsForms10.EDIT", "Edit", std::nullopt, ""};
  // The absent ordinal and the empty nav are left out of the text instead of being written as null
  // or "".
  EXPECT_EQ(write_field_maps(one),
            "{\n  \"systems\": {\n    \"cosmic\": {\n      \"Anamnes\": {\n        \"automationId\": \"txtAnamnes\",\n"
            "        \"className\": \"WindowsForms10.EDIT\",\n        \"controlType\": \"Edit\"\n      }\n    }\n  }\n}");
  EXPECT_EQ(write_field_maps({}), "{\n  \"systems\": {}\n}");

  FieldMaps many;
  many.systems["takecare"]["Övrigt"] = by_ordinal(2, "Status");
  many.systems["takecare"]["Ärende"] = {};
  // A quote, a backslash and a control byte in one id, to exercise each kind of escaping.
  many.systems["takecare"]["Åtgärd"] = by_id("a\"b\\c\x01");
  // Ordinal 0 is a real position and must be written; only an absent ordinal is left out.
  many.systems["takecare"]["Bedömning"] = by_ordinal(0);
  many.systems["takecare"]["anamnes"] = by_id("x");
  many.systems["cosmic"] = {};
  const std::string text = write_field_maps(many);
  // Byte order: capitals before small letters, Ä (C3 84) before Å (C3 85) before Ö (C3 96).
  const auto at = [&](std::string_view s) { return text.find(s); };
  EXPECT_LT(at("\"cosmic\": {}"), at("\"takecare\""));
  EXPECT_LT(at("\"Bedömning\""), at("\"anamnes\""));
  EXPECT_LT(at("\"anamnes\""), at("\"Ärende\": {}"));
  EXPECT_LT(at("\"Ärende\""), at("\"Åtgärd\""));
  EXPECT_LT(at("\"Åtgärd\""), at("\"Övrigt\""));
  EXPECT_NE(at(R"("automationId": "a\"b\\c\u0001")"), std::string::npos);
  EXPECT_NE(at("\"ordinal\": 0"), std::string::npos);
  EXPECT_NE(at("\"controlType\": \"Edit\",\n        \"ordinal\": 2,\n        \"nav\": \"Status\""), std::string::npos);
  // The text ends at the closing brace, without a newline.
  EXPECT_NE(text.back(), '\n');
  // Left-out fields must come back as the same defaults, or a save followed by a load would change
  // the memory.
  EXPECT_EQ(parse_field_maps(text), many);
}

TEST(FieldMemory, FirstSaveCreatesTheFolderAndLoadsReadItBack) {
  Desk desk;
  const auto path = ehr_fields_path(*desk.shell);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, desk.config_dir() / "ehr-fields.json");
  log::Capture capture;
  // A file that does not exist yet is the normal first run: an empty memory and, as the last check
  // shows, no log line.
  EXPECT_EQ(load_field_memory(*path), FieldMaps{});
  FieldMaps memory;
  memory.systems["cosmic"]["Plan"] = by_id("txtPlan");
  save_field_memory(*desk.shell, memory);
  EXPECT_EQ(fs::read_file(*path).value_or(""), write_field_maps(memory));
  EXPECT_EQ(load_field_memory(*path), memory);
  EXPECT_TRUE(capture.records().empty());
}

TEST(FieldMemory, NoConfigurationFolderSkipsEverySilently) {
  Desk desk;
  desk.shell->set_roaming_app_data(std::nullopt);
  log::Capture capture;
  EXPECT_EQ(ehr_fields_path(*desk.shell), std::nullopt);
  FieldMaps memory;
  memory.systems["c"]["H"] = by_id("a");
  save_field_memory(*desk.shell, memory);
  forget_ehr_fields(*desk.shell, "c");
  // The result is true although there is nowhere to write, so true does not tell a caller that a
  // file was saved.
  EXPECT_TRUE(update_field_memory(*desk.shell, [](FieldMaps& m) { return remember_field(m, "c", "H", by_id("a")); }));
  EXPECT_TRUE(capture.records().empty());
}

TEST(FieldMemory, FailedSaveIsLoggedWithItsCauses) {
  Desk desk;
  // The roaming folder is a file: the configuration folder cannot be made.
  std::filesystem::create_directories(desk.temp.path);
  ASSERT_TRUE(fs::replace_file(desk.temp.path / "Roaming", "x").has_value());
  log::Capture capture;
  save_field_memory(*desk.shell, FieldMaps{});
  const auto lines = capture.texts(fieldmap_log_target);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("saving the journal field memory failed: ")) << lines[0];
  // Something must follow the prefix, so that the line carries the cause and not just the fact.
  EXPECT_GT(lines[0].size(), std::string_view("saving the journal field memory failed: ").size());
}

TEST(FieldMemory, ADiskThatFillsUpDuringASaveKeepsTheOldMemory) {
  Desk desk;
  FieldMaps old;
  old.systems["cosmic"]["Plan"] = by_id("txtPlan");
  save_field_memory(*desk.shell, old);
  const auto path = *ehr_fields_path(*desk.shell);
  const std::string before = fs::read_file(path).value_or("");
  ASSERT_FALSE(before.empty());

  FieldMaps bigger = old;
  // Two hundred more headings make the new text far longer than the 64 bytes of headroom given
  // below.
  for (int i = 0; i < 200; ++i) bigger.systems["cosmic"]["Rubrik " + std::to_string(i)] = by_ordinal(i);
  log::Capture capture;
  {
    // The old content would fit within the limit and the new one does not, so the write itself
    // fails, not the opening of the file. Both ways of writing, save and update, go through it and
    // log one line each.
    const morvane::testing::FileSizeLimit full(before.size() + 64);
    ASSERT_TRUE(full.ok());
    save_field_memory(*desk.shell, bigger);
    (void)update_field_memory(*desk.shell, [&](FieldMaps& memory) {
      memory = bigger;
      return true;
    });
  }
  EXPECT_EQ(fs::read_file(path).value_or(""), before);
  EXPECT_EQ(load_field_memory(path), old);
  const auto lines = capture.texts(fieldmap_log_target);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(line.ends_with("File too large")) << line;
  // The count takes in everything in the configuration folder, so 1 means the memory file alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1)
      << "no temporary file is left";
}

TEST(FieldMemory, UnreadableFileIsKeptAsideNotOverwritten) {
  const std::string bad[] = {
      "{\"systems\": {\"cosmic\": {\"Plan\": {\"automationId\": \"txtPl",  // half-written
      R"({"systems": {"cosmic": {"Plan": {"ordinal": -4}}}})",
      R"({"systems": []})",
      "\xEF\xBB\xBF{}",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // A fresh desk for each text, so that no file kept aside by an earlier case can satisfy the
    // checks.
    Desk desk;
    desk.write_config(ehr_fields_file, text);
    const auto path = *ehr_fields_path(*desk.shell);
    // Appending with += adds to the file name itself, giving ehr-fields.json.bad beside the
    // original; the / operator would make a path below it.
    auto aside = path;
    aside += ".bad";
    log::Capture capture;
    EXPECT_EQ(load_field_memory(path), FieldMaps{});
    // The file is moved, not copied: a second load would find no file and start empty without
    // another log line.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(fs::read_file(aside).value_or(""), text);
    const auto lines = capture.texts(fieldmap_log_target);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("the journal field memory is unreadable (")) << lines[0];
    EXPECT_NE(lines[0].find("kept aside as " + fs::display(aside)), std::string::npos) << lines[0];

    // The next change writes the new content alone; the old content stays aside.
    update_field_memory(*desk.shell, [](FieldMaps& m) { return remember_field(m, "cosmic", "Status", by_id("s")); });
    EXPECT_EQ(load_field_memory(path).systems.at("cosmic").size(), 1u);
    EXPECT_EQ(fs::read_file(aside).value_or(""), text);
  }
}

TEST(FieldMemory, TenMegabytesOfEntriesLoad) {
  Desk desk;
  std::string text = "{\"systems\": {\"cosmic\": {";
  std::size_t n = 0;
  // An entry takes 97 bytes and a comma, so the loop makes about 102,000 of them. The unknown
  // array in each makes the reader skip nested values all the way through.
  while (text.size() < 10'000'000) {
    if (n) text += ',';
    text += fmt::format(R"("Rubrik {:07}": {{"automationId": "txtRubrik{:07}", "className": "Edit", "unknown": [1, 2, 3]}})", n, n);
    ++n;
  }
  text += "}}}";
  desk.write_config(ehr_fields_file, text);
  const FieldMaps memory = load_field_memory(*ehr_fields_path(*desk.shell));
  ASSERT_EQ(memory.systems.at("cosmic").size(), n);
  // The numbers are padded to seven digits, so byte order equals numeric order and the map's last
  // heading is the last one written, n - 1.
  EXPECT_EQ(memory.systems.at("cosmic").rbegin()->second.automation_id, fmt::format("txtRubrik{:07}", n - 1));
}

// A locator needs an automation id or an ordinal, and a heading must have more than white space,
// no-break spaces included; otherwise nothing is stored. Storing a heading removes others of the
// same system that mean the same section, so "sammanfattande bedömning" gives way to "Bedömning".
// "Vårdplan" stays beside "Plan", because containing the word is not enough. The result is false
// only when the memory is left as it was: "status" becoming "Status" with the same locator counts
// as a change.
TEST(RememberField, Table) {
  struct Case {
    const char* name;
    std::map<std::string, FieldLocator> before;
    std::string heading;
    FieldLocator locator;
    bool changed;
    std::map<std::string, FieldLocator> after;
  } cases[] = {
      {"blank automation id and no ordinal", {}, "Plan", {"", "Edit", "Edit", std::nullopt, ""}, false, {}},
      {"white-space heading", {}, " \u00a0 ", by_id("a"), false, {}},
      {"new heading, trimmed", {}, "  Plan ", by_id("a"), true, {{"Plan", by_id("a")}}},
      {"the same again", {{"Plan", by_id("a")}}, "Plan", by_id("a"), false, {{"Plan", by_id("a")}}},
      {"another nav", {{"Plan", by_id("a")}}, "Plan", by_id("a", "Status"), true, {{"Plan", by_id("a", "Status")}}},
      {"an ordinal instead", {{"Plan", by_id("a")}}, "Plan", by_ordinal(1), true, {{"Plan", by_ordinal(1)}}},
      {"same section class replaced", {{"sammanfattande bedömning", by_id("a")}}, "Bedömning", by_id("b"), true,
       {{"Bedömning", by_id("b")}}},
      {"equal after normalising replaced", {{"status", by_id("a")}}, "Status", by_id("a"), true, {{"Status", by_id("a")}}},
      {"same locator, similar heading removed", {{"Aktuell anamnes", by_id("a")}, {"Anamnes", by_id("a")}}, "Anamnes",
       by_id("a"), true, {{"Anamnes", by_id("a")}}},
      {"different sections both kept", {{"Status", by_id("s")}}, "Plan", by_id("p"), true,
       {{"Plan", by_id("p")}, {"Status", by_id("s")}}},
      {"containment is not enough to remove", {{"Vårdplan", by_id("v")}}, "Plan", by_id("p"), true,
       {{"Plan", by_id("p")}, {"Vårdplan", by_id("v")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldMaps memory;
    if (!c.before.empty()) memory.systems["cosmic"] = c.before;
    // A second system with the same heading "Plan", which shows that the clean-up stays within the
    // system being changed.
    memory.systems["melior"]["Plan"] = by_id("m");
    EXPECT_EQ(remember_field(memory, "cosmic", c.heading, c.locator), c.changed);
    auto it = memory.systems.find("cosmic");
    using Headings = std::map<std::string, FieldLocator>;
    // A refused first entry may leave no system at all, which counts here as no headings.
    const Headings after = it == memory.systems.end() ? Headings{} : it->second;
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(memory.systems.at("melior").size(), 1u);
  }
}

TEST(ForgetEhrFields, RewritesWithoutTheSystemOrLeavesTheFileAlone) {
  Desk desk;
  FieldMaps memory;
  memory.systems["cosmic"]["Plan"] = by_id("p");
  memory.systems["takecare"]["Status"] = by_ordinal(2);
  save_field_memory(*desk.shell, memory);
  const auto path = *ehr_fields_path(*desk.shell);
  // Hand-written, so a rewrite would show.
  const std::string hand = R"({"systems": {"cosmic": {"Plan": {"automationId": "p"}}, "takecare": {"Status": {"ordinal": 2}}}})";
  ASSERT_TRUE(fs::replace_file(path, hand).has_value());

  log::Capture capture;
  // An unknown id and one that differs only in case both leave the file byte for byte as it was,
  // so ids are matched exactly.
  forget_ehr_fields(*desk.shell, "melior");
  forget_ehr_fields(*desk.shell, "Cosmic");
  EXPECT_EQ(fs::read_file(path).value_or(""), hand);
  EXPECT_TRUE(capture.records().empty());

  forget_ehr_fields(*desk.shell, "cosmic");
  FieldMaps left;
  // Spelled out because by_ordinal would set the control type "Edit", which the hand-written text
  // does not have.
  left.systems["takecare"]["Status"] = FieldLocator{"", "", "", 2, ""};
  EXPECT_EQ(fs::read_file(path).value_or(""), write_field_maps(left));
  // The capture also covers the two calls without effect, so exactly one line means that only a
  // real removal is logged.
  EXPECT_EQ(capture.texts(journal_log_target), std::vector<std::string>{"ehr field memory cleared ehr=cosmic"});
}

TEST(FieldMemory, OverlappingChangesAreNotLost) {
  Desk desk;
  constexpr int threads = 6;
  constexpr int per_thread = 25;
  // Gives the forgetting thread something to remove while the other threads write.
  update_field_memory(*desk.shell, [](FieldMaps& m) { return remember_field(m, "melior", "Plan", by_id("m")); });
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string system = "system" + std::to_string(t);
        // Each thread fills a system of its own, so a change overwritten by another thread's older
        // copy would leave that system with fewer than 25 headings.
        update_field_memory(*desk.shell, [&](FieldMaps& m) {
          return remember_field(m, system, "Rubrik " + std::to_string(i), by_ordinal(static_cast<std::uint64_t>(i)));
        });
        // Runs after this thread's own update, so system0 is already stored when melior goes and
        // readers never meet an empty memory. Of the five calls, at i = 0, 5, 10, 15 and 20, only
        // the first finds melior.
        if (t == 0 && i % 5 == 0) forget_ehr_fields(*desk.shell, "melior");
        // A reader between the writers never sees a half-written file.
        EXPECT_FALSE(load_field_memory(*ehr_fields_path(*desk.shell)).systems.empty());
      }
    });
  }
  for (auto& th : pool) th.join();
  const FieldMaps memory = load_field_memory(*ehr_fields_path(*desk.shell));
  for (int t = 0; t < threads; ++t) EXPECT_EQ(memory.systems.at("system" + std::to_string(t)).size(), std::size_t{per_thread});
  EXPECT_FALSE(memory.systems.contains("melior"));
  auto aside = *ehr_fields_path(*desk.shell);
  aside += ".bad";
  // A load that met half-written content would have moved the file aside, so a .bad file would
  // betray it even if the counts were right.
  EXPECT_FALSE(std::filesystem::exists(aside));
}

// Both ends of the range are tested with their outer neighbours: 50000 and 50040 have names, 49999
// and 50041 give an empty one.
TEST(ControlTypeName, NamesOfTheDefinedRange) {
  const std::pair<std::int32_t, std::string_view> cases[] = {
      {50000, "Button"}, {50003, "ComboBox"}, {50004, "Edit"},     {50020, "Text"},   {50024, "TreeItem"},
      {50030, "Document"}, {50033, "Pane"},  {50040, "AppBar"},    {49999, ""},       {50041, ""},
      {0, ""}};
  for (const auto& [id, name] : cases) EXPECT_EQ(control_type_name(id), name) << id;
}

// The members depend on each other in this order: the record window is added to the desk's
// simulation, then opened as a tree. Destruction runs the other way, so the tree lets go of its
// elements before the desk is taken down.
struct LocalRecord : ::testing::Test {
  Desk desk;
  platform::sim::RecordWindow record = platform::sim::add_local_takecare(*desk.sim, *desk.uia);
  RecordWindowTree tree = std::move(*open_record_window(*desk.uia, record.window));

  // The element of a modelled field, as UI Automation reports it once its control has the focus.
  platform::Element element(std::string_view key) { return focused(desk.uia->control_of(record.at(key))); }

  // Takes the element through the focus, not straight from the simulation. The call can fail or
  // succeed without an element, so both are checked.
  platform::Element focused(platform::WindowHandle control) {
    desk.sim->focus(control);
    auto e = tree.automation->focused_element();
    EXPECT_TRUE(e && *e);
    return e ? std::move(*e) : nullptr;
  }
};

TEST_F(LocalRecord, BuildFieldLocator) {
  auto cause = element("field.cause");
  // The field has an automation id, so the ordinal 4 passed in is dropped; an ordinal is kept only
  // where there is no id.
  EXPECT_EQ(build_field_locator(*cause, 4, "Journalanteckning"),
            (FieldLocator{"txtKontaktorsak", "Edit", "Edit", std::nullopt, "Journalanteckning"}));
  auto anamnes = element("field.anamnes");
  EXPECT_EQ(build_field_locator(*anamnes, 1, ""), (FieldLocator{"", "Edit", "Edit", 1, ""}));
  // With neither id nor ordinal a locator is still built; it is remember_field that refuses to
  // store it.
  EXPECT_EQ(build_field_locator(*anamnes, std::nullopt, ""), (FieldLocator{"", "Edit", "Edit", std::nullopt, ""}));

  const auto spaced = desk.uia->add(record.at("page.note"), {.control_type = ct::document, .automation_id = "  txtX \u00a0",
                                                              .class_name = "RICHEDIT50W", .control_class = "RICHEDIT50W"});
  auto doc = focused(desk.uia->control_of(spaced));
  EXPECT_EQ(build_field_locator(*doc, 7, "n"), (FieldLocator{"txtX", "RICHEDIT50W", "Document", std::nullopt, "n"}));
  // The failures are set after the element was fetched, so its properties are read at the time of
  // the call. Each unreadable one becomes empty, and without an id the ordinal 7 is kept this
  // time.
  desk.uia->fail(spaced, SimCall::automation_id);
  desk.uia->fail(spaced, SimCall::class_name);
  desk.uia->fail(spaced, SimCall::control_type);
  EXPECT_EQ(build_field_locator(*doc, 7, "n"), (FieldLocator{"", "", "", 7, "n"}));
}

TEST_F(LocalRecord, FieldOrdinalIsThePositionInTheWalk) {
  EXPECT_EQ(field_ordinal(*tree.automation, record.window, *element("field.anamnes"), *desk.clock), 1u);
  EXPECT_EQ(field_ordinal(*tree.automation, record.window, *element("field.status2"), *desk.clock), 3u);
  EXPECT_EQ(field_ordinal(*tree.automation, record.window, *element("field.treatment"), *desk.clock), 6u);
  // Not among the walked fields: the combo box's edit, a read-only edit.
  EXPECT_EQ(field_ordinal(*tree.automation, record.window, *element("combo.edit"), *desk.clock), std::nullopt);
  EXPECT_EQ(field_ordinal(*tree.automation, record.window, *element("field.patient"), *desk.clock), std::nullopt);
  // A window that cannot be opened.
  EXPECT_EQ(field_ordinal(*tree.automation, platform::WindowHandle{0x77}, *element("field.anamnes"), *desk.clock),
            std::nullopt);
  // Failing comparisons count as mismatches.
  desk.uia->fail(record.at("field.anamnes"), SimCall::compare);
  EXPECT_EQ(field_ordinal(*tree.automation, record.window, *element("field.anamnes"), *desk.clock), std::nullopt);
  // The field whose comparison fails still takes up its place in the walk: status1 stays at 2 and
  // does not move up to 1.
  EXPECT_EQ(field_ordinal(*tree.automation, record.window, *element("field.status1"), *desk.clock), 2u);
  // The elements fetched by the checks and the walks are released by now, also after failed
  // comparisons; the one left is the root that the fixture's tree holds.
  EXPECT_EQ(desk.uia->live_elements(), 1u);
}

TEST_F(LocalRecord, SelectedNavigationName) {
  EXPECT_EQ(selected_navigation_name(*tree.automation, *tree.root), "Journalanteckning");
  desk.uia->select(record.at("nav.other"));
  EXPECT_EQ(selected_navigation_name(*tree.automation, *tree.root), "Övrigt");
  desk.uia->fail(record.at("nav.other"), SimCall::is_selected);
  // An item whose selection cannot be read counts as not selected, and no other name is given in
  // its place.
  EXPECT_EQ(selected_navigation_name(*tree.automation, *tree.root), std::nullopt);
}

TEST_F(LocalRecord, ValueIsReadOnly) {
  EXPECT_EQ(value_is_read_only(*element("field.anamnes")), ReadOnlyState::writable);
  EXPECT_EQ(value_is_read_only(*element("field.patient")), ReadOnlyState::read_only);
  EXPECT_EQ(value_is_read_only(*element("field.assessment")), ReadOnlyState::undetermined);
  // The value pattern and its read-only flag can each fail to be read. Either failure gives
  // undetermined, so a caller can tell "not known" from "writable".
  desk.uia->fail(record.at("field.anamnes"), SimCall::is_read_only);
  EXPECT_EQ(value_is_read_only(*element("field.anamnes")), ReadOnlyState::undetermined);
  desk.uia->fail(record.at("field.status1"), SimCall::value_pattern);
  EXPECT_EQ(value_is_read_only(*element("field.status1")), ReadOnlyState::undetermined);
}

}  // namespace
}  // namespace morvane::ehr
