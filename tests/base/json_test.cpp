/*
 * Pins down the JSON library from text to value tree and back: which texts parse, the exact
 * wording and position of errors, and the exact bytes written. Most cases are tables of input and
 * expected result walked by one loop, with the input streamed into the failure message. Output is
 * often parsed again, so parser and writer are held to each other. Error texts are compared whole,
 * so a change of wording or column breaks a test.
 */
#include "base/json.hpp"
#include "base/panic.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace morvane::json {
namespace {

// nested(3) gives "[[[]]]": valid JSON whose only difficulty is its depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, KeepsMembersInDocumentOrderWithDuplicates) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v) << v.error().full();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[1].first, "a");
  EXPECT_EQ(o[2].first, "b");
  EXPECT_EQ(v->find("b")->as_u64(), 3u);  // map lookup: the last one
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonParse, NumberKinds) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // The spelling picks the kind, not the value: a fraction or an exponent makes f64 even for a
  // whole number, a minus sign makes i64, and other integers are u64. Integers that do not fit
  // fall back to f64 instead of failing.
  const Case cases[] = {
      {"1", Kind::u64},
      {"0", Kind::u64},
      {"1.0", Kind::f64},
      {"1e2", Kind::f64},
      {"-5", Kind::i64},
      {"18446744073709551615", Kind::u64},
      {"18446744073709551616", Kind::f64},  // beyond u64
      {"-9223372036854775808", Kind::i64},
      {"-9223372036854775809", Kind::f64},  // beyond i64
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().full();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-5")->as_i64(), -5);
  // Equality takes the kind into account, so u64 1 and f64 1.0 differ.
  EXPECT_NE(*parse("1"), *parse("1.0"));
  EXPECT_EQ(*parse("5"), Value(5));
  EXPECT_EQ(*parse("-5"), Value(-5));
}

TEST(JsonParse, Strictness) {
  struct Case {
    // A std::string and not a const char*, because some rows hold a NUL and pass their length
    // explicitly.
    std::string text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {" \t\r\n{} \t\r\n", nullptr},
      {nested(127), nullptr},
      {nested(128), "recursion limit exceeded at line 1 column 129"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\f", "trailing characters at line 1 column 3"},       // form feed is not white space
      {"\xC2\xA0{}", "expected value at line 1 column 1"},  // nor is NBSP
      {"\v{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"a\": 1,\n  \"b\" 2}", "expected `:` at line 3 column 7"},
      {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{\"a\":1}// c", "trailing characters at line 1 column 8"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      // A NUL character is content like any other, never the end of the text.
      {std::string("{\"a\":1}\0garbage", 15), "trailing characters at line 1 column 8"},
      {std::string("{\"a\":1}\0{\"a\":2}", 15), "trailing characters at line 1 column 8"},
      {std::string("{}\n\0", 4), "trailing characters at line 2 column 1"},
      {std::string("7\0", 2), "trailing characters at line 1 column 2"},
      {std::string("\0{}", 3), "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(v) << c.text << ": " << v.error().full();
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.error) << c.text;
    }
  }
}

TEST(JsonParse, PositionsAreWhereEachValueEnded) {
  auto v = parse("{\n  \"hotkey\": null,\n  \"gain\": 12,\n  \"list\": [true, \"x\"]\n}");
  ASSERT_TRUE(v) << v.error().full();
  struct Case {
    const char* key;
    Position pos;
  };
  // Columns name the last character of a value, not the first. In `  "hotkey": null,` the key
  // fills columns 3 to 10 and null 13 to 16, hence 16; the list ends at its closing bracket,
  // column 21.
  const Case cases[] = {{"hotkey", {2, 16}}, {"gain", {3, 12}}, {"list", {4, 21}}};
  for (const auto& c : cases) {
    Position p = v->find(c.key)->position();
    EXPECT_EQ(p.line, c.pos.line) << c.key;
    EXPECT_EQ(p.column, c.pos.column) << c.key;
  }
  EXPECT_EQ(v->find("list")->as_array()[1].position().column, 20u);
  EXPECT_EQ(v->position().line, 5u);
  // A value built in code has no place in any text.
  EXPECT_FALSE(Value(1).position().known());
}

TEST(JsonWrite, CompactAndPretty) {
  auto v = parse(R"({"a":[1,-2,1.5,{}],"b":{"c":null,"d":[]},"e":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(*v), R"({"a":[1,-2,1.5,{}],"b":{"c":null,"d":[]},"e":"x"})");
  EXPECT_EQ(to_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": null,\n"
            "    \"d\": []\n"
            "  },\n"
            "  \"e\": \"x\"\n"
            "}");
  EXPECT_EQ(to_pretty(Value::object()), "{}");
  // Holds although the two trees come from differently laid out texts: equality ignores positions.
  EXPECT_EQ(*parse(to_pretty(*v)), *v);
}

TEST(JsonWrite, QuoteEscapesOnlyWhatItMust) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x1b", R"("\u001b")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x7f/", "\"\x7f/\""},
      {"Bedömning ✓ 😀", "\"Bedömning ✓ 😀\""},
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},  // broken UTF-8 never reaches the output
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out) << c.in;
    // The row with the broken byte is left out, since U+FFFD took its place and the original
    // cannot come back.
    if (c.in.find('\xFF') == std::string::npos) {
      auto back = parse(c.out);
      ASSERT_TRUE(back) << c.out;
      EXPECT_EQ(back->as_string(), c.in);
    }
  }
}

TEST(JsonWrite, FormatF64) {
  struct Case {
    double d;
    const char* text;
  };
  // Whole numbers get ".0" so that they parse back as f64 and not as u64. NaN and infinity have no
  // JSON form and become null.
  const Case cases[] = {
      {1.0, "1.0"},   {0.1, "0.1"},     {-0.0, "-0.0"},  {1e300, "1e+300"},
      {2.5e-8, "2.5e-08"}, {123456.0, "123456.0"}, {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.d), c.text);
    if (std::isfinite(c.d)) {
      auto back = parse(format_f64(c.d));
      ASSERT_TRUE(back) << c.text;
      EXPECT_EQ(back->kind(), Kind::f64) << c.text;
      EXPECT_EQ(back->as_f64(), c.d) << c.text;
      // Needed for -0.0, which compares equal to 0.0 and would hide a lost sign.
      EXPECT_EQ(std::signbit(back->as_f64()), std::signbit(c.d)) << c.text;
    }
  }
  // Values that lose bits if too few digits are written, among them the smallest subnormal and the
  // largest finite double; the comparison is exact.
  const double awkward[] = {0.30000000000000004, 5e-324, 1.7976931348623157e308, 1e21, 1e16};
  for (double d : awkward) EXPECT_EQ(parse(format_f64(d))->as_f64(), d) << format_f64(d);
}

TEST(JsonWrite, StreamingWriterKeepsCallOrder) {
  Writer w;
  w.begin_object()
      .member("z", 1)
      .member("a", "t\"x")
      .key("list")
      .begin_array()
      .u64(1)
      .i64(-1)
      .f64(2.0)
      .null()
      .begin_object()
      .end_object()
      .end_array()
      .member("v", Value(Array{Value(true)}))
      .member("ok", false)
      .end_object();
  EXPECT_EQ(w.str(), R"({"z":1,"a":"t\"x","list":[1,-1,2.0,null,{}],"v":[true],"ok":false})");
}

// Out-of-range numbers become infinities only when asked, positioned where their token ended, and
// never inside strings or keys.
TEST(JsonParse, OutOfRangeNumbersAsInfinity) {
  const std::string text = "{\"1e400\":\"-1e400\",\n \"a\":[1e400, -12e999,1.5],\"b\":1e-400}";
  auto strict = parse(text);
  ASSERT_FALSE(strict);
  // The strict error points at the comma after the token, column 12, while the lenient parse below
  // gives the value column 11, where 1e400 ends.
  EXPECT_EQ(strict.error().message(), "number out of range at line 2 column 12");
  auto v = parse(text, {.out_of_range_as_infinity = true});
  ASSERT_TRUE(v) << v.error().full();
  const auto& o = v->as_object();
  EXPECT_EQ(o[0].first, "1e400");
  EXPECT_EQ(o[0].second.as_string(), "-1e400");
  const auto& a = o[1].second.as_array();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(is_out_of_range(a[0]));
  EXPECT_GT(a[0].as_f64(), 0);
  EXPECT_EQ(a[0].position().column, 11u);  // where the token ended
  EXPECT_TRUE(is_out_of_range(a[1]));
  EXPECT_LT(a[1].as_f64(), 0);
  EXPECT_EQ(a[1].position().column, 20u);
  EXPECT_FALSE(is_out_of_range(a[2]));
  EXPECT_EQ(a[2].as_f64(), 1.5);
  // 1e-400 is too close to zero for a double, yet only numbers that are too large count as out of
  // range.
  EXPECT_FALSE(is_out_of_range(o[2].second));
  // Other errors are reported as they would be.
  EXPECT_EQ(parse("[1e400,]", {.out_of_range_as_infinity = true}).error().message(), "expected value at line 1 column 8");
}

TEST(JsonErrors, EchoedNamesStayOnOneLine) {
  // The backslash is doubled too, so an escape made here cannot be confused with one already in
  // the name. Value() has no position, so the text has no "at line" ending.
  EXPECT_EQ(unknown_variant(Value(), "a\nb\r\t\\\x1b\x7f\u2028\xff", {"x"}).message(),
            "unknown variant `a\\nb\\r\\t\\\\\\u{001b}\\u{007f}\\u{2028}\\xff`, expected `x`");
}

TEST(JsonCanonical, LastDuplicateWinsAndKeysSortByBytes) {
  // Byte order puts "B" (0x42) before "a" (0x61), "ab" before "b", and "é" last because its UTF-8
  // form starts with 0xC3. Nested objects get the same treatment, also inside arrays: "y":1 gives
  // way to "y":3.
  auto v = parse(R"({"b":1,"é":0,"a":{"y":1,"x":2,"y":3},"B":[{"k":1,"j":2}],"b":2,"ab":4})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(canonical(*v)), R"({"B":[{"j":2,"k":1}],"a":{"x":2,"y":3},"ab":4,"b":2,"é":0})");
}

TEST(JsonReaderErrors, Texts) {
  auto v = parse(R"({"hotkey":null, "n": 5, "m": -5, "f": 1.5, "s": "x", "l": [], "o": {}, "t": true})");
  ASSERT_TRUE(v);
  EXPECT_EQ(invalid_type(*v->find("hotkey"), "a string").message(),
            "invalid type: null, expected a string at line 1 column 14");
  struct Case {
    const char* key;
    const char* text;
  };
  const Case cases[] = {{"n", "integer `5`"},      {"m", "integer `-5`"}, {"f", "floating point `1.5`"},
                        {"s", "string \"x\""},     {"l", "sequence"},     {"o", "map"},
                        {"t", "boolean `true`"}};
  for (const auto& c : cases) EXPECT_EQ(describe(*v->find(c.key)), c.text);
  EXPECT_EQ(describe(Value(1.0)), "floating point `1.0`");

  auto doc = parse("{\n  \"hotkey\": \"a\",\n  \"hotkey\": \"b\"\n}");
  ASSERT_TRUE(doc);
  // The position is that of the value passed in, here the second "b", which ends at column 15.
  EXPECT_EQ(duplicate_field(doc->as_object()[1].second, "hotkey").message(),
            "duplicate field `hotkey` at line 3 column 15");
  EXPECT_EQ(missing_field(Value::object(), "type").message(), "missing field `type`");
  // The wording follows the number of choices: one stands alone, two are joined by "or", and three
  // are listed after "one of".
  EXPECT_EQ(unknown_variant(Value("x"), "Toggle", {"push", "toggle"}).message(),
            "unknown variant `Toggle`, expected `push` or `toggle`");
  EXPECT_EQ(unknown_variant(Value("x"), "q", {"only"}).message(), "unknown variant `q`, expected `only`");
  EXPECT_EQ(unknown_variant(Value("x"), "q", {"a", "b", "c"}).message(),
            "unknown variant `q`, expected one of `a`, `b`, `c`");
}

TEST(JsonValue, HelpersAndChecks) {
  Value o = Value::object();
  // push appends without looking for the key, so duplicates can arise; set overwrites the last
  // match and appends only when there is none.
  o.push("a", 1);
  o.push("a", 2);
  o.set("a", 3);  // replaces the last one
  o.set("b", "x");
  EXPECT_EQ(to_compact(o), R"({"a":1,"a":3,"b":"x"})");
  EXPECT_EQ(Value(2u).to_f64(), 2.0);
  EXPECT_THROW((void)Value(1).as_string(), base::Panic);
  // The as_ accessors do not convert: 1.0 is whole but its kind is f64, so asking for u64 panics.
  EXPECT_THROW((void)Value(1.0).as_u64(), base::Panic);
}

}  // namespace
}  // namespace morvane::json
