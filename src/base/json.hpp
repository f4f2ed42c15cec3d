#pragma once
// Strict JSON: a value that keeps object members in document order together with their
// duplicates (readers decide what a repeated key means), integers apart from reals
// (u64 for non-negative integers, i64 for negative ones, f64 for everything with a fraction
// or exponent), a nesting limit of 128, only the four JSON white-space characters, no BOM.
// Writers emit compact or 2-space pretty text with minimal escapes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace morvane::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // document order; duplicates kept

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

// Where a value ended in the text it was parsed from (1-based); 0/0 when not parsed from text.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  // Signed integers are held like parsed ones: u64 when non-negative, so Value(5) == parse("5").
  Value(int i) : Value(static_cast<long long>(i)) {}
  Value(long i) : Value(static_cast<long long>(i)) {}
  Value(long long i) {
    if (i >= 0) {
      v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = static_cast<std::int64_t>(i);
    }
  }
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_integer() const { return kind() == Kind::u64 || kind() == Kind::i64; }
  bool is_number() const { return is_integer() || kind() == Kind::f64; }

  // Accessors; each requires the matching kind (checked: base::panic otherwise).
  bool as_bool() const;
  std::uint64_t as_u64() const;
  std::int64_t as_i64() const;
  double as_f64() const;
  // Any number as a 64-bit real.
  double to_f64() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object helpers. find: the LAST member with the key (map semantics), or nullptr.
  const Value* find(std::string_view key) const;
  // Appends a member (no check for duplicates).
  Value& push(std::string key, Value v);
  // Replaces the last member with the key, or appends it.
  Value& set(std::string key, Value v);
  // Array helper.
  Value& push_back(Value v);

  Position position() const { return pos_; }
  void set_position(Position p) { pos_ = p; }

  // Structural equality; integers and reals never compare equal (1 != 1.0); object members
  // compare in order; positions are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
  Position pos_;
};

// Parses one JSON document. Errors read like "expected value at line 1 column 5",
// "recursion limit exceeded at line 1 column 129", "trailing characters at line 1 column 3".
base::Result<Value> parse(std::string_view text);

struct ParseOptions {
  // A number beyond the range of a double is read as an f64 infinity of its sign (which no
  // in-range number gives) instead of failing the whole document: for messages whose unknown
  // members are ignored. A reader that uses such a value reports it as "number out of range"
  // (see is_out_of_range).
  bool out_of_range_as_infinity = false;
};
base::Result<Value> parse(std::string_view text, const ParseOptions& options);

// Whether `v` is a number read as out of range under ParseOptions::out_of_range_as_infinity.
bool is_out_of_range(const Value& v);

// A copy whose objects (at every depth) hold each key once (the last occurrence wins) and keep
// their members in ascending byte order of the keys: the form of a JSON object *value*.
Value canonical(const Value& v);

// Writers. Compact: no white space at all. Pretty: 2 spaces per level, "key": value, an empty
// object or array as "{}" / "[]", "\n" line ends, no final line break. Both write members in
// the order they are held (use canonical() first for byte-ordered maps).
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

// The quoted JSON string literal of a UTF-8 text: escapes only '"', '\\' and U+0000..U+001F
// (\b \f \n \r \t and \u00XX with lower-case hex for the rest); everything else raw.
std::string quote(std::string_view text);
// The shortest decimal text that reads back as the same double, always with a fraction or an
// exponent ("1.0", "1e+300" style as the shortest form gives); non-finite values give "null".
std::string format_f64(double d);

// Streaming compact writer for byte-exact records: members come out exactly in call order.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);  // inside an object, before each value
  Writer& null();
  Writer& boolean(bool b);
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f64(double v);
  Writer& string(std::string_view s);
  Writer& value(const Value& v);  // a whole value in compact form
  // Convenience: key + value.
  template <class T>
  Writer& member(std::string_view k, T&& v) {
    key(k);
    return put(std::forward<T>(v));
  }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  Writer& put(bool b) { return boolean(b); }
  Writer& put(std::string_view s) { return string(s); }
  Writer& put(const char* s) { return string(s); }
  Writer& put(const std::string& s) { return string(s); }
  Writer& put(double d) { return f64(d); }
  Writer& put(std::uint64_t v) { return u64(v); }
  Writer& put(std::uint32_t v) { return u64(v); }
  Writer& put(std::int64_t v) { return i64(v); }
  Writer& put(int v) { return i64(v); }
  Writer& put(const Value& v) { return value(v); }
  void separator();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Strict record reading helpers, shaped after the error texts a reader reports.
// The description of a value for "invalid type" errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
// "invalid type: <describe(v)>, expected <expected>" plus " at line L column C" when known.
base::Error invalid_type(const Value& v, std::string_view expected);
// "<message> at line L column C" when the position is known, else the message alone.
base::Error error_at(const Value& v, std::string message);
// "duplicate field `<key>`", "missing field `<key>`", "unknown variant `<name>`, expected one of
// `a`, `b`" (serde-style texts), each positioned at `where` when known.
base::Error duplicate_field(const Value& where, std::string_view key);
base::Error missing_field(const Value& where, std::string_view key);
base::Error unknown_variant(const Value& where, std::string_view name, const std::vector<std::string_view>& expected);
// A text fit to stand inside a one-line message: backslash, line breaks, tabs and the other
// control characters (and U+2028, U+2029) escaped as \\, \n, \r, \t and \u{XXXX}.
std::string one_line(std::string_view text);

}  // namespace morvane::json
