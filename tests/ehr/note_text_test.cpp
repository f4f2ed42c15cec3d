/*
 * Fixes how Markdown becomes plain text and how a heading and its content become one item for
 * transfer. Tables pair inputs with the exact expected output, and one longer text runs several
 * rules at once. Both sides of an item go through the Markdown cleaning, and the heading also
 * loses its trailing colons.
 */
#include "ehr/note_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::ehr {
namespace {

// Neighbouring rows mark where a rule stops. 2*3 loses its star while the spaced a * b keeps it;
// snake_case keeps its underscore while a__b loses both. Escaped stars come out as plain stars, so
// they must be kept from the emphasis step, and emphasis marks inside a link's text stay:
// [**Lab**](u) gives **Lab**.
TEST(MarkdownToPlain, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // Headings and quotes.
      {"## Anamnes", "Anamnes"},
      {"#Anamnes", "#Anamnes"},
      {"###", ""},
      {"# ", ""},
      {"## Status ##", "Status ##"},
      {"#\tPlan", "#\tPlan"},
      {">Citat", "Citat"},
      {">", ""},
      {"> ---", "---"},
      // Lists and boxes.
      {"  - Indragen punkt", "Indragen punkt"},
      {"\u2022 Punkt", "Punkt"},
      {"- [x] Klar", "Klar"},
      {"- [X] Klar", "Klar"},
      {"[ ]  två blanka", " två blanka"},
      {"> - [ ] Ta prover", "Ta prover"},
      {"1. Första", "1. Första"},
      {"2) Andra", "2) Andra"},
      {"- ", "-"},
      {"*Punkt", "Punkt"},
      {"+ plus", "plus"},
      {"- - dubbel", "dubbel"},
      // Emphasis, code, links.
      {"**Fet** text", "Fet text"},
      {"__Fet__ text", "Fet text"},
      {"_kursiv_ text", "kursiv text"},
      {"*kursiv*", "kursiv"},
      {"2*3", "23"},
      {"a * b", "a * b"},
      {"snake_case", "snake_case"},
      {"ö_ä", "ö_ä"},
      {"a__b", "ab"},
      {"** a", " a"},
      {"`kod` här", "kod här"},
      {"```", ""},
      {"```js", "js"},
      {"[Journal](sida.html)", "Journal"},
      {"![bild](a.png)", "!bild"},
      {"[a [b](c)", "a [b"},
      {"[text]", "[text]"},
      {"[a] [b](c)", "[a] b"},
      {"[**Lab**](u)", "**Lab**"},
      {"[](u)x", "x"},
      {"[a](b", "[a](b"},
      // Escapes.
      {"\\*inte kursiv\\*", "*inte kursiv*"},
      {"\\_x\\_", "_x_"},
      {"slut\\", "slut\\"},
      {"C:\\mapp", "C:\\mapp"},
      {"a\\\\b", "a\\b"},
      {"\\# text", "# text"},
      {"\\[a\\](b)", "a"},
      {"\\`x\\`", "x"},
      {"[\\*a\\*](b)", "*a*"},
      // Line breaks and entities.
      {"a<br>b", "a\nb"},
      {"a<br/>b", "a\nb"},
      {"a<br />b", "a\nb"},
      {"a<BR>b", "a<BR>b"},
      {"a&nbsp;b", "a b"},
      {"a&amp;b", "a&amp;b"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\rb"},
      {"\ra\r", "a"},
      // Tables pass through.
      {"| a | b |", "| a | b |"},
      {"|---|---|", "|---|---|"},
      // Rule lines and blank lines.
      {"\n\n\na\n\n\n\nb\n\n", "a\n\nb"},
      {"a\n---\nb", "a\nb"},
      {"a\n* * *\n\nb", "a\n\nb"},
      {" - - - ", ""},
      {"--", "--"},
      {"___", ""},
      {"", ""},
      {"\u00a0\n\u3000", ""},
      // Private-use characters of the text itself stay what they are.
      {"\uE000 och \uE001", "\uE000 och \uE001"},
      {"_\uE000_", "\uE000"},
      // Other Unicode passes unchanged.
      {"İ ΟΔΟΣ A\u030A", "İ ΟΔΟΣ A\u030A"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_plain(c.in), c.out) << c.in;
}

TEST(MarkdownToPlain, OutputHasNoCrLfNoBlankEdgesAndNoDoubleBlank) {
  // The last bullet stands at the start of a line only once the br tags are line breaks, so the
  // breaks have to be made before list markers go. Blank lines from both kinds of break then
  // shrink to one, and the rule line and the empty edges vanish.
  const std::string text = "\r\n\r\n# Rubrik\r\n\r\n\r\n\r\n- a\r\n<br><br><br>* b\r\n---\r\n\r\n";
  const std::string out = markdown_to_plain(text);
  EXPECT_EQ(out, "Rubrik\n\na\n\nb");
  EXPECT_EQ(out.find("\r\n"), std::string::npos);
  EXPECT_EQ(out.find("\n\n\n"), std::string::npos);
}

TEST(SectionItem, Table) {
  struct Case {
    std::string heading;
    std::string content;
    // Empty when either side has nothing left after cleaning: a heading of one colon loses it, ---
    // is a rule line, and content of line breaks alone is blank. A line break inside a heading
    // becomes a space.
    std::optional<TransferItem> item;
  } cases[] = {
      {"**Status:**", "- Cor: rr\n- Pulm: ua", TransferItem{"Status", "Cor: rr\nPulm: ua"}},
      {"Bedömning\noch plan", "x", TransferItem{"Bedömning och plan", "x"}},
      {"Plan::", "x", TransferItem{"Plan", "x"}},
      {"Status :", "x", TransferItem{"Status", "x"}},
      {"## Anamnes", "\n\nRad 1\n\n\nRad 2\n\n", TransferItem{"Anamnes", "Rad 1\n\nRad 2"}},
      {":", "x", std::nullopt},
      {"---", "x", std::nullopt},
      {"Plan", "\n\n\n", std::nullopt},
      {"Plan", "", std::nullopt},
      {"", "x", std::nullopt},
      {"\u00a0Plan\u00a0:", "\u00a0text\u00a0", TransferItem{"Plan", "text"}},
  };
  for (const auto& c : cases) EXPECT_EQ(section_item(c.heading, c.content), c.item) << c.heading;
}

}  // namespace
}  // namespace morvane::ehr
