/*
 * Checks the data side of a transfer without any desktop: payload JSON is read into items,
 * per-heading details are summed up in a result, and that result is written as JSON. The tests are
 * mostly tables in which a row pairs an input with the exact text, items or error fragment
 * expected. A detail's ok flag and reason decide how its heading is counted and whether the
 * transfer as a whole is a success.
 */
#include <gtest/gtest.h>

#include "ehr/transfer.hpp"

namespace morvane::ehr {
namespace {

TransferDetail ok() { return {.ok = true}; }
// Counts as transferred, but the reason makes the summary ask the user to check the field.
TransferDetail unconfirmed() { return {.ok = true, .reason = std::string(unconfirmed_reason)}; }
TransferDetail failed() { return {.ok = false, .reason = std::string(paste_failed_reason)}; }
// Written under another heading. The reason tells where, and unlike an unconfirmed write it does
// not spoil the success.
TransferDetail placed() { return {.ok = true, .reason = "Inlagd under Bedömning", .placed_elsewhere = true}; }

TEST(TransferSummary, Texts) {
  struct Row {
    std::size_t headings;
    std::map<std::string, TransferDetail> details;
    bool on_clipboard;
    std::optional<std::string> error;  // none: success
  };
  // The count is headings minus failures: one failure in three gives "2 av 3". An unconfirmed
  // heading still counts, as in "3 av 3", yet it turns success off. The clipboard sentence appears
  // only when on_clipboard is set.
  const Row rows[] = {
      {3, {{"Anamnes", ok()}, {"Plan", ok()}, {"Status", ok()}}, false, std::nullopt},
      {2, {{"Bedömning", ok()}, {"Diagnos", placed()}}, false, std::nullopt},
      {3, {{"Anamnes", ok()}, {"Plan", failed()}, {"Status", ok()}}, true,
       "Överfört 2 av 3 rubriker till TakeCare. Ej överfört: Plan. De ligger i urklippet – klicka i rätt fält och "
       "tryck Ctrl+V."},
      {3, {{"Anamnes", ok()}, {"Plan", failed()}, {"Status", failed()}}, false,
       "Överfört 1 av 3 rubriker till TakeCare. Ej överfört: Plan, Status."},
      {3, {{"Anamnes", ok()}, {"Plan", unconfirmed()}, {"Status", ok()}}, false,
       "Överfört 3 av 3 rubriker till TakeCare. Kontrollera i journalen: Plan."},
      {2, {{"Status", failed()}, {"Anamnes", unconfirmed()}}, true,
       "Överfört 1 av 2 rubriker till TakeCare. Ej överfört: Status. De ligger i urklippet – klicka i rätt fält och "
       "tryck Ctrl+V. Kontrollera i journalen: Anamnes."},
      {0, {}, false, "Överfört 0 av 0 rubriker till TakeCare."},
  };
  for (const Row& row : rows) {
    const TransferResult r = transfer_summary("TakeCare", row.headings, row.details, row.on_clipboard);
    // Success and error exclude each other: a row without an error text must succeed.
    EXPECT_EQ(r.success, !row.error);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(r.details, row.details);
  }
}

TEST(TransferResultJson, KeysOnlyWhenPresent) {
  EXPECT_EQ(json::to_compact(write_transfer_result({.success = false, .error = "Okänt journalsystem: x"})),
            R"({"success":false,"error":"Okänt journalsystem: x"})");
  // Details come out in the map's key order, not in the order given here. A missing reason leaves
  // its key out, and placed_elsewhere is not written at all.
  EXPECT_EQ(json::to_compact(write_transfer_result(
                {.success = true, .details = {{"Status", ok()}, {"Diagnos", placed()}, {"Anamnes", unconfirmed()}}})),
            R"({"success":true,"details":{"Anamnes":{"ok":true,"reason":"Inskrivet men kunde inte bekräftas – )"
            R"(kontrollera fältet."},"Diagnos":{"ok":true,"reason":"Inlagd under Bedömning"},"Status":{"ok":true}}})");
}

TEST(TransferPayloadReader, ShapesAndItems) {
  struct Row {
    const char* json;
    std::vector<TransferItem> items;  // when it reads
    const char* error;                // a fragment of the error otherwise
  };
  // An array stands for the object by position: in the six-slot sections array "K" at index 0
  // becomes Kontaktorsak and "P" at index 4 becomes Plan. Diagnosis codes are trimmed, blanks
  // dropped and the rest joined by a line break. They are left out when a section headed
  // "Diagnoser:" has content, but not for "Huvuddiagnos" or an empty "Diagnoser".
  const Row rows[] = {
      {"{}", {}, nullptr},
      {R"({"parsedSections":[{"heading":"Anamnes","content":"A"},["Plan","P"],{"heading":"Tom"}],"x":1})",
       {{"Anamnes", "A"}, {"Plan", "P"}},
       nullptr},
      // Parsed sections win while one yields an item; otherwise the fixed ones in their order.
      {R"({"sections":{"plan":"P","cause":"K"},"parsedSections":[{"heading":"Status","content":"S"}]})",
       {{"Status", "S"}},
       nullptr},
      {R"({"sections":{"treatment":"B","plan":null,"cause":"K","objective":""},"parsedSections":[{"heading":"X"}]})",
       {{"Kontaktorsak", "K"}, {"Behandling", "B"}},
       nullptr},
      {R"({"sections":["K",null,null,null,"P",null]})", {{"Kontaktorsak", "K"}, {"Plan", "P"}}, nullptr},
      {R"({"diagnoses":[" J06.9 ","","R05"]})", {{"Diagnos", "J06.9\nR05"}}, nullptr},
      {R"({"parsedSections":[{"heading":"Diagnoser:","content":"J06.9"}],"diagnoses":["R05"]})",
       {{"Diagnoser", "J06.9"}},
       nullptr},
      {R"({"parsedSections":[{"heading":"Huvuddiagnos","content":"J06.9"}],"diagnoses":["R05"]})",
       {{"Huvuddiagnos", "J06.9"}, {"Diagnos", "R05"}},
       nullptr},
      {R"({"parsedSections":[{"heading":"Diagnoser","content":""}],"diagnoses":["R05"]})", {{"Diagnos", "R05"}},
       nullptr},
      {R"([null,null,[{"heading":"Plan","content":"P"}]])", {{"Plan", "P"}}, nullptr},
      {R"({"parsedSections":null})", {}, "expected a sequence"},
      {R"({"diagnoses":[1]})", {}, "expected a string"},
      {R"({"diagnoses":null})", {}, "expected a sequence"},
      {R"({"kind":"note","kind":"note"})", {}, "duplicate field `kind`"},
      {R"({"parsedSections":[{"heading":null}]})", {}, "expected a string"},
      {R"({"sections":["K"]})", {}, "invalid length 1"},
      {R"({"sections":{"plan":3}})", {}, "expected a string"},
      {R"([1,2,3,4,5,6])", {}, "invalid length 6"},
      {R"("text")", {}, "struct TransferPayload"},
  };
  for (const Row& row : rows) {
    // Error rows must parse here as well, even the one with a doubled key: refusing it is the
    // payload reader's task, not the parser's.
    auto v = json::parse(row.json);
    ASSERT_TRUE(v) << row.json;
    auto payload = read_transfer_payload(*v);
    if (row.error) {
      ASSERT_FALSE(payload) << row.json;
      // Only a fragment is compared, so the rest of the message may change freely.
      EXPECT_NE(payload.error().message().find(row.error), std::string::npos) << payload.error().message();
      continue;
    }
    ASSERT_TRUE(payload) << row.json << ": " << payload.error().message();
    EXPECT_EQ(transfer_items(*payload), row.items) << row.json;
  }
}

TEST(TransferPayloadReader, LargeNotesStayWhole) {
  json::Value parsed = json::Value::array();
  // 2 << 20 is 2097152 bytes, two mebibytes in a single section.
  const std::string big(2 << 20, 'x');
  for (int i = 0; i < 3000; ++i) {
    json::Value s = json::Value::object();
    s.push("heading", "Rubrik " + std::to_string(i));
    s.push("content", i == 7 ? big : "text");
    parsed.push_back(std::move(s));
  }
  json::Value payload = json::Value::object();
  payload.push("parsedSections", std::move(parsed));
  auto read = read_transfer_payload(payload);
  ASSERT_TRUE(read);
  const auto items = transfer_items(*read);
  // All 3000 sections must survive in order, since the next line looks for the big one at index 7.
  ASSERT_EQ(items.size(), 3000u);
  EXPECT_EQ(items[7].text.size(), big.size());
}

}  // namespace
}  // namespace morvane::ehr
