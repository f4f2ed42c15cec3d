/*
 * Pins down text functions that work on UTF-8 bytes: trimming, lower-casing, character classes,
 * validation and conversion to and from UTF-16. Most tests walk a table of inputs and expected
 * results. Malformed input is treated in three ways: the strict conversions return an error, the
 * lossy ones insert U+FFFD, and trimming keeps the bytes as text.
 */
#include "base/unicode.hpp"

#include <string>

#include <gtest/gtest.h>

namespace morvane::unicode {
namespace {

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  right_ctrl \t\r\n", "right_ctrl"},
      {"\u00A0sv\u00A0", "sv"},              // no-break space
      {"\u3000Anamnes\u2003", "Anamnes"},    // ideographic and em space
      {"\u2028x\u0085", "x"},                // line separator, next line
      {"a b", "a b"},                        // inner space stays
      {"\u200Bx\u200B", "\u200Bx\u200B"},    // zero-width space is not White_Space
      {"\u00A0 \u3000", ""},
      {"", ""},
      {" \xFF ", "\xFF"},                    // a broken byte counts as text
  };
  // Spaces are removed as whole code points: each no-break space around "sv" is two bytes, and
  // leaving one of them would break the encoding.
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_EQ(trim_start(" \u00A0a "), "a ");
  EXPECT_EQ(trim_end(" a\u00A0 "), " a");
  EXPECT_TRUE(is_blank("   \u00A0\t"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" . "));
}

// Lower-casing can change the byte length: "İ" grows from two bytes to three, and "ẞ" shrinks from
// three to two. It also depends on the neighbours, since a sigma at the end of a word takes
// another form than one standing alone.
TEST(Unicode, FullLowerCase) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"İ", "i\u0307"},         // length-changing, root locale (not Turkish)
      {"ΣΑΣ", "σας"},           // final sigma
      {"Σ", "σ"},
      {"BEDÖMNING Plan", "bedömning plan"},
      {"ẞ", "ß"},
      {"already lower 123", "already lower 123"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  EXPECT_EQ(to_lower(std::string(300, 'A')), std::string(300, 'a'));
}

// Numeric means more than decimal digits, and the classes may overlap: the Roman numeral is both
// alphabetic and numeric.
TEST(Unicode, CharacterClasses) {
  struct Case {
    char32_t c;
    bool white, alpha, numeric;
  };
  const Case cases[] = {
      {U' ', true, false, false},     {U'\u00A0', true, false, false}, {U'a', false, true, false},
      {U'ö', false, true, false},     {U'中', false, true, false},     {U'5', false, false, true},
      {U'٣', false, false, true},     // Arabic-Indic digit (Nd)
      {U'Ⅻ', false, true, true},      // Roman numeral (Nl) is also Alphabetic
      {U'½', false, false, true},     // No
      {U'-', false, false, false},    {U'\u0345', false, true, false},  // a combining mark that is Alphabetic
  };
  for (const auto& c : cases) {
    // Cast because C++20 streams do not accept char32_t.
    EXPECT_EQ(is_whitespace(c.c), c.white) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alphabetic(c.c), c.alpha) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alphanumeric(c.c), c.alpha || c.numeric) << static_cast<unsigned>(c.c);
  }
}

// The validator and the strict converter must agree on each row. The upper limit is tested from
// both sides, with U+10FFFF accepted and U+110000 refused.
TEST(Unicode, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", true},
      {"ö€😀", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},  // overlong, four bytes
      {"\xED\xA0\x80", false},      // encoded surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\x80", false},              // stray continuation
      {"\xE2\x82", false},          // truncated
      {"a\xC3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(utf8_to_utf16(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(utf8_to_utf16("\xC0\xAF").error().message(), "invalid utf-8 sequence");

  // The bytes are 61 FF C3 B6, so the broken one sits at position 1 and the last character starts
  // at 2.
  std::string_view t = "a\xFFö";
  std::size_t pos = 0;
  EXPECT_EQ(decode_next(t, pos), U'a');
  EXPECT_EQ(decode_next(t, pos), std::nullopt);
  EXPECT_EQ(pos, 1u);  // unchanged on failure
  // A failed decode does not advance, so the caller has to step over the bad byte or it would meet
  // the same one again.
  pos = 2;
  EXPECT_EQ(decode_next(t, pos), U'ö');
  EXPECT_EQ(pos, 4u);
  // Counts code points, not bytes: these three take seven bytes.
  EXPECT_EQ(count_scalars("aö😀"), 3u);
}

TEST(Unicode, Utf16Conversions) {
  const std::string text = "Bedömning 😀 €";
  auto wide = utf8_to_utf16(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, u"Bedömning 😀 €");
  EXPECT_EQ(utf16_to_utf8(*wide).value(), text);

  const std::u16string lone_high = {u'a', char16_t(0xD83D), u'b'};
  const std::u16string lone_low = {char16_t(0xDE00)};
  EXPECT_EQ(utf16_to_utf8(lone_high).error().message(), "unpaired surrogate");
  EXPECT_FALSE(utf16_to_utf8(lone_low));
  EXPECT_EQ(utf16_to_utf8_lossy(lone_high), "a\uFFFDb");
  // The literal is split so that "b" is not read as another hex digit of the escape.
  EXPECT_EQ(utf8_to_utf16_lossy("a\xFF" "b"), u"a\uFFFDb");

  std::string out;
  append_utf8(out, U'😀');
  append_utf8(out, 0xD800);  // not a scalar value
  EXPECT_EQ(out, "😀\uFFFD");
}

}  // namespace
}  // namespace morvane::unicode
