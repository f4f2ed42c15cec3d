/*
 * Scores how alike two note headings are, from 0 to 1, so that differently worded headings can
 * share a field. heading_similarity normalises both texts, then tries equality, a shared section
 * class, containment and shared words, and returns at the first test that holds. heading_section
 * supplies the class from a fixed Swedish vocabulary, arranged by length at compile time. It
 * expects text that has already been through normalize_heading.
 */
#include "ehr/headings.hpp"

#include <array>
#include <set>
#include <vector>

#include "base/unicode.hpp"

namespace morvane::ehr {

namespace {

struct Entry {
  std::string_view text;
  SectionClass section;
};

using enum SectionClass;

// Entries must be written as normalize_heading would leave them, in lower case with single spaces,
// because lookups compare bytes. Whole headings are matched, not words: "aktuellt" is subjective
// but "aktuellt status" is objective.
constexpr std::array<Entry, 41> vocabulary = {{
    {"sökorsak", cause},
    {"kontaktorsak", cause},
    {"besöksorsak", cause},
    {"kontaktanledning", cause},
    {"orsak till kontakt", cause},
    {"anledning till besök", cause},
    {"anledning till kontakt", cause},
    {"anamnes", subjective},
    {"besvär", subjective},
    {"aktuellt", subjective},
    {"sjukhistoria", subjective},
    {"aktuell anamnes", subjective},
    {"aktuella besvär", subjective},
    {"nuvarande besvär", subjective},
    {"aktuellt hälsoproblem", subjective},
    {"aktuell sjukdomshistoria", subjective},
    {"fynd", objective},
    {"status", objective},
    {"undersökning", objective},
    {"aktuellt status", objective},
    {"somatiskt status", objective},
    {"analys", assessment},
    {"bedömning", assessment},
    {"värdering", assessment},
    {"sammanfattande bedömning", assessment},
    {"plan", plan},
    {"åtgärd", plan},
    {"planering", plan},
    {"uppföljning", plan},
    {"överenskommelse", plan},
    {"fortsatt planering", plan},
    {"fortsatt uppföljning", plan},
    {"fortsatt handläggning", plan},
    {"behandling", treatment},
    {"ordination", treatment},
    {"utförd behandling", treatment},
    {"utförda åtgärder", treatment},
    {"diagnos", diagnoses},
    {"diagnoser", diagnoses},
    {"diagnoskod", diagnoses},
    {"diagnoskoder", diagnoses},
}};

// Lengths are in UTF-8 bytes, not letters: "sökorsak" has 8 letters but counts 9, and
// "sammanfattande bedömning" reaches the maximum of 25.
constexpr std::size_t min_length = 4;
constexpr std::size_t max_length = 25;
constexpr std::size_t per_length = 5;

// The vocabulary bucketed by UTF-8 length, so a lookup compares at most five entries.
struct Buckets {
  std::array<std::array<Entry, per_length>, max_length + 1> entries{};
  std::array<std::size_t, max_length + 1> count{};
};

constexpr Buckets make_buckets() {
  Buckets b;
  for (const Entry& e : vocabulary) {
    const std::size_t n = e.text.size();
    // Since `buckets` is constexpr, reaching this throw stops the build. That happens for an entry
    // outside the length limits or a sixth one of the same length; raise the constants when the
    // vocabulary needs it.
    if (n < min_length || n > max_length || b.count[n] == per_length) throw "vocabulary outside its length buckets";
    b.entries[n][b.count[n]++] = e;
  }
  return b;
}

constexpr Buckets buckets = make_buckets();

// Space-separated words of a normalised heading.
std::set<std::string_view> word_set(std::string_view normalized) {
  // The views point into the caller's string, which must outlive the set. A repeated word counts
  // once.
  std::set<std::string_view> words;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    const std::size_t end = std::min(normalized.find(' ', start), normalized.size());
    if (end > start) words.insert(normalized.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool all_ascii_digits(std::string_view word) {
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string normalize_heading(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  std::vector<std::string> words;
  std::string word;
  const auto end_word = [&] {
    if (word.empty()) return;
    // Drops numbers only while no other word has been kept, which removes section numbering: "1.2
    // Plan" becomes "plan", but "Typ 2" keeps its 2. A heading of digits alone ends up empty.
    if (!(words.empty() && all_ascii_digits(word))) words.push_back(std::move(word));
    word.clear();
  };
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t at = pos;
    auto c = unicode::decode_next(lower, pos);
    if (!c) {
      ++pos;  // a broken byte counts as punctuation
      end_word();
      continue;
    }
    if (unicode::is_alphanumeric(*c)) {
      word.append(lower, at, pos - at);
    } else {
      end_word();  // white space and everything else separate words
    }
  }
  end_word();
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::optional<SectionClass> heading_section(std::string_view normalized) {
  const std::size_t n = normalized.size();
  if (n < min_length || n > max_length) return std::nullopt;
  for (std::size_t i = 0; i < buckets.count[n]; ++i) {
    if (buckets.entries[n][i].text == normalized) return buckets.entries[n][i].section;
  }
  return std::nullopt;
}

double heading_similarity(std::string_view a, std::string_view b) {
  const std::string na = normalize_heading(a);
  const std::string nb = normalize_heading(b);
  // Must come before the equality test, or two headings made only of punctuation or digits would
  // score 1.0.
  if (na.empty() || nb.empty()) return 0.0;
  if (na == nb) return 1.0;
  const auto ca = heading_section(na);
  // The check on `ca` matters: two headings unknown to the vocabulary both give nullopt, which
  // compare equal and would otherwise score 0.9. That score is also the limit at which
  // remember_field replaces a heading.
  if (ca && ca == heading_section(nb)) return 0.9;
  const std::string& shorter = na.size() <= nb.size() ? na : nb;
  const std::string& longer = na.size() <= nb.size() ? nb : na;
  // Counts characters, not bytes, so "öga" with 3 letters in 4 bytes is too short. Word boundaries
  // are ignored: "plan" inside "planerad operation" scores 0.75.
  if (unicode::count_scalars(shorter) >= 4 && longer.find(shorter) != std::string::npos) return 0.75;
  const auto wa = word_set(na);
  const auto wb = word_set(nb);
  std::size_t common = 0;
  for (std::string_view w : wa) common += wb.count(w);
  const std::size_t all = wa.size() + wb.size() - common;
  if (all == 0) return 0.0;
  // Shared words divided by distinct words in both: "ärftlighet och allergi" and "allergi och
  // läkemedel" share 2 of 3 + 3 - 2 = 4, exactly 0.5, and score 0.6. Word order plays no part.
  if (static_cast<double>(common) / static_cast<double>(all) >= 0.5) return 0.6;
  return 0.0;
}

}  // namespace morvane::ehr
