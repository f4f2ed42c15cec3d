#include "ehr/headings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::ehr {
namespace {

TEST(NormalizeHeading, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  Aktuellt STATUS:  ", "aktuellt status"},
      {"Orsak till kontakt/besök", "orsak till kontakt besök"},
      {"Bedömning & plan", "bedömning plan"},
      {"1. Anamnes", "anamnes"},
      {"2.1 Plan", "plan"},
      {"Status 2", "status 2"},
      {"12b Plan", "12b plan"},
      {"1 2 3 Plan 4", "plan 4"},
      {"1.", ""},
      {"---", ""},
      {"", ""},
      {"ÅÄÖ", "åäö"},
      // Full lower-casing: İ becomes i and a combining dot above, which is no letter.
      {"İnfo", "i nfo"},
      // Final sigma, and a Greek capital becoming small.
      {"ΟΔΟΣ", "οδος"},
      // Non-breaking space, tab and a lone CR are white space; a control character is not, but
      // it still separates.
      {"a\u00a0b\tc\rd\x01" "e", "a b c d e"},
      // A decomposed letter is not brought together: its combining ring is no letter.
      {"A\u030Angest", "a ngest"},
      // Private-use characters are neither letters nor digits.
      {"x\uE000y\uE001z", "x y z"},
      // Other digits are no ASCII digits: a leading Arabic-Indic digit word stays.
      {"\u0661 Plan", "\u0661 plan"},
      // A broken byte separates words.
      {"Plan\xff" "a", "plan a"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_heading(c.in), c.out) << c.in;
}

TEST(HeadingSection, EveryVocabularyEntryAndNothingElse) {
  using enum SectionClass;
  const std::pair<SectionClass, std::vector<std::string>> vocabulary[] = {
      {cause, {"sökorsak", "kontaktorsak", "besöksorsak", "kontaktanledning", "orsak till kontakt",
               "anledning till besök", "anledning till kontakt"}},
      {subjective, {"anamnes", "besvär", "aktuellt", "sjukhistoria", "aktuell anamnes", "aktuella besvär",
                    "nuvarande besvär", "aktuellt hälsoproblem", "aktuell sjukdomshistoria"}},
      {objective, {"fynd", "status", "undersökning", "aktuellt status", "somatiskt status"}},
      {assessment, {"analys", "bedömning", "värdering", "sammanfattande bedömning"}},
      {plan, {"plan", "åtgärd", "planering", "uppföljning", "överenskommelse", "fortsatt planering",
              "fortsatt uppföljning", "fortsatt handläggning"}},
      {treatment, {"behandling", "ordination", "utförd behandling", "utförda åtgärder"}},
      {diagnoses, {"diagnos", "diagnoser", "diagnoskod", "diagnoskoder"}},
  };
  std::size_t total = 0;
  for (const auto& [section, entries] : vocabulary) {
    for (const std::string& e : entries) {
      EXPECT_EQ(heading_section(e), section) << e;
      ++total;
    }
  }
  EXPECT_EQ(total, 41u);
  for (const char* other : {"", "pla", "plans", "Plan", "status ", " status", "diagnoskoderna", "aktuel",
                            "sammanfattande bedömningar", "bedomning"}) {
    EXPECT_EQ(heading_section(other), std::nullopt) << other;
  }
}

TEST(HeadingSimilarity, Table) {
  struct Case {
    std::string a;
    std::string b;
    double score;
  } cases[] = {
      {"Status", "STATUS:", 1.0},
      {"1. Anamnes", "Anamnes", 1.0},
      {"2.1 Plan", "plan", 1.0},
      {"", "", 0.0},
      {"1.", "1.", 0.0},
      {"---", "Status", 0.0},
      {"Anamnes", "Sjukhistoria", 0.9},
      {"Aktuellt", "Anamnes", 0.9},
      {"Aktuellt status", "Status", 0.9},
      {"Sökorsak", "Kontaktorsak", 0.9},
      {"Diagnos", "Diagnoskoder", 0.9},
      {"Plan", "Planering", 0.9},
      {"Aktuellt", "Aktuellt status", 0.75},
      {"Plan", "Vårdplan", 0.75},
      {"Läkemedel", "Läkemedel och allergier", 0.75},
      {"Status 2", "Status", 0.75},
      {"Åtgärd", "Utförda åtgärder", 0.75},
      {"Lab", "Lab prover", 0.6},
      {"åäö", "åäö x", 0.6},
      {"vänster arm", "arm vänster sida ovan", 0.6},
      {"vänster arm", "arm höger sida ovan", 0.0},
      {"knä knä höger", "höger knä", 0.6},
      {"Bedömning", "bedomning", 0.0},
      {"Fortsatt vård", "Vård och behandling", 0.0},
      // Decomposed and precomposed å are different texts.
      {"Va\u030Ardplan", "Vårdplan", 0.0},
      {"İ plan", "i̇ plan", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heading_similarity(c.a, c.b), c.score) << c.a << " / " << c.b;
    EXPECT_EQ(heading_similarity(c.b, c.a), c.score) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace morvane::ehr
