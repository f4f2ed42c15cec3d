/*
 * Turns JSON text into a tree of Values and back into text, and words the errors for trees that do
 * not fit what a reader wants. Parsing runs nlohmann's event parser over an iterator that counts
 * characters in a Cursor; a Builder receives the events, stamps each value with the Cursor's
 * position and assembles the tree on a stack. A second pass over altered text happens only when a
 * number overflows and the caller asked for infinities. Output goes through recursive functions
 * for finished trees or through Writer, which places commas as calls arrive; both share quote and
 * format_f64, so scalars look the same either way.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <span>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/panic.hpp"
#include "base/unicode.hpp"

namespace morvane::json {

// ---------------------------------------------------------------------------------------------
// Value

Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

namespace {

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::u64: return "u64";
    case Kind::i64: return "i64";
    case Kind::f64: return "f64";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "?";
}

// Ends every failed typed access. Being noreturn, it lets the accessors below finish without a
// return after the call.
[[noreturn]] void wrong_kind(Kind want, Kind have) {
  base::panic(fmt::format("json value is {}, not {}", kind_name(have), kind_name(want)));
}

}  // namespace

// The typed accessors are strict: the stored alternative must be exactly the one asked for, so
// as_i64 on a u64 panics even if the number would fit. Check kind() first when the input decides
// the kind.
bool Value::as_bool() const {
  if (auto* p = std::get_if<bool>(&v_)) return *p;
  wrong_kind(Kind::boolean, kind());
}
std::uint64_t Value::as_u64() const {
  if (auto* p = std::get_if<std::uint64_t>(&v_)) return *p;
  wrong_kind(Kind::u64, kind());
}
std::int64_t Value::as_i64() const {
  if (auto* p = std::get_if<std::int64_t>(&v_)) return *p;
  wrong_kind(Kind::i64, kind());
}
double Value::as_f64() const {
  if (auto* p = std::get_if<double>(&v_)) return *p;
  wrong_kind(Kind::f64, kind());
}
// The one numeric accessor that converts. Integers beyond 2^53 may be rounded, and anything that
// is not a number panics.
double Value::to_f64() const {
  switch (kind()) {
    case Kind::u64: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::i64: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::f64: return std::get<double>(v_);
    default: wrong_kind(Kind::f64, kind());
  }
}
const std::string& Value::as_string() const {
  if (auto* p = std::get_if<std::string>(&v_)) return *p;
  wrong_kind(Kind::string, kind());
}
const Array& Value::as_array() const {
  if (auto* p = std::get_if<Array>(&v_)) return *p;
  wrong_kind(Kind::array, kind());
}
Array& Value::as_array() {
  if (auto* p = std::get_if<Array>(&v_)) return *p;
  wrong_kind(Kind::array, kind());
}
const Object& Value::as_object() const {
  if (auto* p = std::get_if<Object>(&v_)) return *p;
  wrong_kind(Kind::object, kind());
}
Object& Value::as_object() {
  if (auto* p = std::get_if<Object>(&v_)) return *p;
  wrong_kind(Kind::object, kind());
}

// Searches from the back, so with duplicate keys the last one wins, the same choice canonical
// makes. A missing key gives nullptr, but calling this on anything other than an object panics.
const Value* Value::find(std::string_view key) const {
  const Object& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Appends without looking for the key, so duplicates from a document are kept and lookups stay out
// of the parse loop. The returned reference may dangle once another member is added.
Value& Value::push(std::string key, Value v) {
  Object& o = as_object();
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

// Overwrites the last member with this key, the one find would return, and leaves it in its place;
// earlier duplicates stay. With no match the member goes to the end.
Value& Value::set(std::string key, Value v) {
  Object& o = as_object();
  for (auto it = o.rbegin(); it != o.rend(); ++it) {
    if (it->first == key) {
      it->second = std::move(v);
      return it->second;
    }
  }
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

Value& Value::push_back(Value v) {
  Array& a = as_array();
  a.push_back(std::move(v));
  return a.back();
}

// Compares contents only, so positions play no part. The stored alternative counts too: u64 1 and
// f64 1.0 are not equal.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

constexpr std::size_t max_depth = 128;  // this many nested containers is an error

// Where the lexer has got to: the line and column of the last character it consumed, and of
// the one before (numbers are only known to have ended once the next character was read).
struct Cursor {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  std::uint32_t prev_line = 1;
  std::uint32_t prev_column = 0;
  char last = 0;
  bool any = false;
  // Total bytes taken from the text, which is what Stand_in::null_end is compared with.
  std::size_t consumed = 0;

  void consume(char c) {
    ++consumed;
    prev_line = line;
    prev_column = column;
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    last = c;
    any = true;
  }
  Position here() const { return {line, column}; }
};

// A character iterator that tells the cursor about every character the lexer takes.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share one Cursor through the pointer, so the count stays right however the parser
  // copies its iterators. The Cursor must outlive them all.
  CountingIterator(const char* p, Cursor* c) : p_(p), c_(c) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    // Counts the character before stepping past it; postfix ++ comes through here too, so no
    // character is counted twice.
    c_->consume(*p_);
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares the text pointer alone, which is enough to detect the end of the input.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  Cursor* c_;
};

// Tells which characters can occur in a number, not whether a run of them is a valid one: "1-2"
// passes character by character.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// A number token replaced by a `null` of the same length before parsing (see parse below).
struct Stand_in {
  std::size_t null_end;  // the offset just after the stand-in's "null"
  std::size_t length;    // of the number token
  bool negative;
};

// Receives the parser's events. Each callback returns true to go on or false to stop the parse, in
// which case error_ normally holds the reason. Open containers wait on stack_ and move into their
// parent when they close, until the outermost value lands in result_.
class Builder {
 public:
  using Json = nlohmann::json;

  Builder(const Cursor& cursor, std::span<const Stand_in> stand_ins = {}) : cursor_(cursor), stand_ins_(stand_ins) {}

  bool null() {
    if (next_stand_in_ < stand_ins_.size() && stand_ins_[next_stand_in_].null_end == cursor_.consumed) {
      const Stand_in& s = stand_ins_[next_stand_in_++];
      Position end = cursor_.here();
      // Moves the position to where the original number ended. For "1e400" at the start of a line
      // the null ends at column 4, and 5 - 4 adds one, giving column 5.
      end.column += static_cast<std::uint32_t>(s.length - 4);
      const double inf = std::numeric_limits<double>::infinity();
      return add(Value(s.negative ? -inf : inf), end);
    }
    return add(Value(nullptr), cursor_.here());
  }
  bool boolean(bool b) { return add(Value(b), cursor_.here()); }
  // The parser reports integers with a minus sign here and the others through number_unsigned, so
  // 5 becomes a u64 and -5 an i64. Integers too large for either type arrive as number_float.
  bool number_integer(Json::number_integer_t v) { return add(Value(static_cast<std::int64_t>(v)), number_end()); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Value(static_cast<std::uint64_t>(v)), number_end()); }
  bool number_float(Json::number_float_t v, const std::string&) { return add(Value(static_cast<double>(v)), number_end()); }
  bool string(std::string& s) { return add(Value(std::move(s)), cursor_.here()); }
  // JSON text has no binary values; the parser's event interface merely requires the callback.
  bool binary(Json::binary_t&) { return fail_here("expected value"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  // The key waits here until its value is complete. If that value is an object, its own keys pile
  // up on top and are gone again by the time it closes, so back() is always the key belonging to
  // the value being added.
  bool key(std::string& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // The first error stands; a later report must not replace it.
    if (error_) return false;
    std::string_view what = ex.what();
    // A number token is only known to have ended once the character after it was read.
    Position p = contains(what, "number literal") ? number_end() : cursor_.here();
    error_ = base::Error(fmt::format("{} {}", describe_error(what, last_token), where(p)));
    return false;
  }

  std::optional<base::Error>& error() { return error_; }
  std::optional<Value>& result() { return result_; }

 private:
  static std::string where(Position p) { return fmt::format("at line {} column {}", p.line, p.column); }

  Position number_end() const {
    // The lexer reads one character past a number unless the text ended right after it.
    if (cursor_.any && !is_number_char(cursor_.last)) return {cursor_.prev_line, cursor_.prev_column};
    return cursor_.here();
  }

  bool fail_here(std::string_view what) {
    if (!error_) error_ = base::Error(fmt::format("{} {}", what, where(cursor_.here())));
    return false;
  }

  bool open(Value container) {
    // With 127 containers open the next one makes 128 and is refused. The limit also bounds the
    // recursion of canonical and the writers on parsed trees.
    if (stack_.size() + 1 >= max_depth) {
      // The position after the opening bracket that went one level too deep.
      Position p = cursor_.here();
      ++p.column;
      error_ = base::Error(fmt::format("recursion limit exceeded {}", where(p)));
      return false;
    }
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    // The container must leave the stack before add runs, or add would take it for its own parent.
    // Its position is that of the closing bracket, not the opening one.
    Value done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done), cursor_.here());
  }

  bool add(Value v, Position p) {
    v.set_position(p);
    // With nothing open, this is the outermost value and therefore the result.
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.is_object()) {
      // Uses push rather than set, so duplicate keys survive parsing and a reader can still report
      // them.
      parent.push(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    } else {
      parent.push_back(std::move(v));
    }
    return true;
  }

  // The reader's own error texts, in the wording the rest of the system reports.
  std::string describe_error(std::string_view what, const std::string& token) const {
    // The order of these tests matters, since they look for parts of nlohmann's message and some
    // parts contain others. "unexpected end of input" also contains "expected end of input", and
    // "while parsing object key" contains "while parsing object", so the more specific text has to
    // be tried first. A change in the library's wording would silently fall through to a more
    // general answer.
    if (contains(what, "number overflow")) return "number out of range";
    if (contains(what, "missing closing quote")) return "EOF while parsing a string";
    if (contains(what, "unexpected end of input")) {
      if (stack_.empty()) return "EOF while parsing a value";
      return stack_.back().is_object() ? "EOF while parsing an object" : "EOF while parsing a list";
    }
    if (contains(what, "expected end of input")) return "trailing characters";
    if (contains(what, "control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (contains(what, "forbidden character after backslash") || contains(what, "must be followed by 4 hex digits"))
      return "invalid escape";
    if (contains(what, "surrogate U+D800..U+DBFF must be followed")) return "lone leading surrogate in hex escape";
    // Catches the string errors not named above, so it has to follow them: their messages contain
    // "invalid string" as well.
    if (contains(what, "invalid string")) return "invalid unicode code point";
    if (contains(what, "invalid number")) return "invalid number";
    if (contains(what, "invalid literal")) {
      // The token text may start with the structural characters read before the literal.
      auto start = token.find_first_not_of(" \t\r\n[{,:");
      // A word starting like true, false or null is taken for a misspelt literal: "[nul]" gives
      // "expected ident", "[xyz]" gives "expected value".
      if (start != std::string::npos && std::string_view("tfn").find(token[start]) != std::string_view::npos)
        return "expected ident";
      return "expected value";
    }
    if (contains(what, "while parsing object key")) return "key must be a string";
    if (contains(what, "while parsing object separator")) return "expected `:`";
    if (contains(what, "while parsing object")) return "expected `,` or `}`";
    if (contains(what, "while parsing array")) return "expected `,` or `]`";
    return "expected value";
  }

  // A reference, because callbacks must see the cursor as it moves during the parse.
  const Cursor& cursor_;
  std::span<const Stand_in> stand_ins_;
  std::size_t next_stand_in_ = 0;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  std::optional<Value> result_;
  std::optional<base::Error> error_;
};

}  // namespace

namespace {

base::Result<Value> parse_text(std::string_view text, std::span<const Stand_in> stand_ins) {
  Cursor cursor;
  Builder builder(cursor, stand_ins);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  bool ok = nlohmann::json::sax_parse(CountingIterator(begin, &cursor), CountingIterator(end, &cursor), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
  // A failure normally carries the Builder's error; the message built from the cursor covers a
  // stop without one.
  if (!ok || !builder.result()) {
    if (builder.error()) return base::fail(std::move(*builder.error()));
    return base::failf("expected value at line {} column {}", cursor.line, cursor.column);
  }
  // The lexer takes a NUL character for the end of the input and stops there, content after it
  // unread. Inside a string it would have been an error, so a NUL in a text that parsed stands
  // after the value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const auto line_start = before.rfind('\n');
    const std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return base::failf("trailing characters at line {} column {}", line, column);
  }
  return std::move(*builder.result());
}

// The text with every number token outside strings that overflows a double replaced by `null`
// padded to the same length, so every other position stays where it was; one pass.
std::string with_stand_ins(std::string_view text, std::vector<Stand_in>& stand_ins) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      // Skips a whole string so that digits inside it are left alone. A backslash skips the next
      // character as well, otherwise an escaped quote would end the string early. In an
      // unterminated string i runs past the end, which the loop conditions allow for.
      for (++i; i < out.size() && out[i] != '"'; ++i) {
        if (out[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < out.size() && is_number_char(out[j])) ++j;
    const std::string token = out.substr(i, j - i);
    char* parsed_end = nullptr;
    const double d = std::strtod(token.c_str(), &parsed_end);
    // The whole token must have been read as a number and have overflowed; one that underflows to
    // zero is left alone. The size test keeps size() - 4 from wrapping around.
    if (token.size() >= 4 && parsed_end == token.c_str() + token.size() && std::isinf(d)) {
      // "-1e999" becomes "null" and two spaces, recorded with length 6 and negative set. Since the
      // length is unchanged, i, j and all later offsets still hold.
      out.replace(i, token.size(), "null" + std::string(token.size() - 4, ' '));
      stand_ins.push_back({i + 4, token.size(), token[0] == '-'});
    }
    i = j;
  }
  return out;
}

}  // namespace

base::Result<Value> parse(std::string_view text) { return parse(text, ParseOptions{}); }

base::Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // The underlying lexer silently skips a byte-order mark; a document that starts with one is
  // not JSON to us.
  if (text.starts_with("\xEF\xBB\xBF")) return base::fail("expected value at line 1 column 1");
  // The first pass always runs on the untouched text, so ordinary documents pay nothing for the
  // infinity option.
  auto parsed = parse_text(text, {});
  // Only an overflow error leads to a second pass; all other errors are final. The prefix tested
  // here must match the wording in describe_error.
  if (parsed || !options.out_of_range_as_infinity || parsed.error().message().find("number out of range") != 0) {
    return parsed;
  }
  std::vector<Stand_in> stand_ins;
  // Both locals must live until parse_text returns, because it reads them through views. The
  // second pass can still fail on a later mistake, and its position then fits the original text.
  const std::string replaced = with_stand_ins(text, stand_ins);
  return parse_text(replaced, stand_ins);
}

bool is_out_of_range(const Value& v) { return v.kind() == Kind::f64 && std::isinf(v.as_f64()); }

// ---------------------------------------------------------------------------------------------
// Canonical form

Value canonical(const Value& v) {
  // Builds a new tree with objects sorted by key and duplicates dropped at every level. Arrays
  // keep their order, and numbers keep their kind, so 1 and 1.0 remain different. Positions are
  // carried over so that errors can still point into the source.
  switch (v.kind()) {
    case Kind::array: {
      Array out;
      out.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) out.push_back(canonical(e));
      Value r(std::move(out));
      r.set_position(v.position());
      return r;
    }
    case Kind::object: {
      const Object& in = v.as_object();
      // The members by key (std::string compares as unsigned bytes, the order maps are written
      // in), equal keys in document order, so the last of each run is the one that wins.
      std::vector<const Member*> sorted;
      sorted.reserve(in.size());
      for (const Member& m : in) sorted.push_back(&m);
      // The sort has to be stable: it keeps equal keys in document order, which the duplicate
      // check below relies on. Sorting pointers avoids copying members that will be dropped.
      std::stable_sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
      Object out;
      out.reserve(sorted.size());
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Skips a member when the next has the same key. From {"b":1,"a":2,"b":3} the sorted order
        // is a:2, b:1, b:3; b:1 is skipped and {"a":2,"b":3} remains.
        if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
        out.emplace_back(sorted[i]->first, canonical(sorted[i]->second));
      }
      Value r(std::move(out));
      r.set_position(v.position());
      return r;
    }
    default: return v;
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

std::string quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      // Non-ASCII goes out raw; a broken sequence would make the output invalid, so it
      // becomes U+FFFD instead.
      std::size_t start = pos;
      if (unicode::decode_next(text, pos)) {
        out.append(text.substr(start, pos - start));
      } else {
        out += "\xEF\xBF\xBD";
        // Steps over one byte only, so decoding is tried again at the next one. This relies on a
        // failed decode_next leaving pos where it was.
        ++pos;
      }
      continue;
    }
    ++pos;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_f64(double d) {
  // JSON cannot express infinity or NaN, so an out-of-range number kept as infinity is written as
  // null.
  if (!std::isfinite(d)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double,
  // whatever the locale.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "null";  // cannot happen for a finite double in 64 bytes
  std::string out(buf, end);
  // Keeps the number a float when parsed again: 3.0 comes out of to_chars as "3", which would
  // return as a u64. Text like "1e+30" already has its exponent and is left as it is.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

namespace {

// Appends to one shared string during the recursion. Members go out in stored order, duplicates
// included; pass the value through canonical first if the text must not depend on either.
void write_compact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null: out += "null"; break;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Kind::u64: out += std::to_string(v.as_u64()); break;
    case Kind::i64: out += std::to_string(v.as_i64()); break;
    case Kind::f64: out += format_f64(v.as_f64()); break;
    case Kind::string: out += quote(v.as_string()); break;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(out, e);
      }
      out += ']';
      break;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        out += quote(k);
        out += ':';
        write_compact(out, e);
      }
      out += '}';
      break;
    }
  }
}

// The newline comes before the spaces, so pretty output does not end with a line break.
void indent(std::string& out, std::size_t level) {
  out += '\n';
  out.append(level * 2, ' ');
}

// Here level is the depth of the line the value starts on: its children are indented one level
// more and its closing bracket returns to level. The caller has already written the indentation or
// key in front of the value.
void write_pretty(std::string& out, const Value& v, std::size_t level) {
  switch (v.kind()) {
    case Kind::array: {
      const Array& a = v.as_array();
      // Empty containers stay on one line; the general path would put a line break between the
      // brackets.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        indent(out, level + 1);
        write_pretty(out, a[i], level + 1);
      }
      indent(out, level);
      out += ']';
      return;
    }
    case Kind::object: {
      const Object& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        indent(out, level + 1);
        out += quote(o[i].first);
        out += ": ";
        write_pretty(out, o[i].second, level + 1);
      }
      indent(out, level);
      out += '}';
      return;
    }
    default: write_compact(out, v);
  }
}

}  // namespace

std::string to_compact(const Value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Streaming writer

void Writer::separator() {
  // A value directly after its key needs no comma, because the key has already written the one for
  // the whole member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // first_ has one entry per open container, true until something is written in it. For
  // {"a":1,"b":2} the key a clears the flag, the value 1 returns early above, and the key b finds
  // it false and writes the comma. At the top level there is no entry and no comma.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  // The separator belongs to the enclosing container, so it must come before the new entry is
  // pushed.
  separator();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  // pop_back on an empty vector is undefined, hence the check. The entries do not record which
  // bracket was opened, so callers must pair begin and end calls themselves.
  base::expect(!first_.empty(), "json writer: end_object without an open container");
  first_.pop_back();
  out_ += '}';
  return *this;
}
Writer& Writer::begin_array() {
  separator();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  base::expect(!first_.empty(), "json writer: end_array without an open container");
  first_.pop_back();
  out_ += ']';
  return *this;
}
// Must be followed by exactly one value or container, whose separator call clears after_key_.
Writer& Writer::key(std::string_view k) {
  separator();
  out_ += quote(k);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::null() {
  separator();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool b) {
  separator();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::u64(std::uint64_t v) {
  separator();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::i64(std::int64_t v) {
  separator();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::f64(double v) {
  separator();
  out_ += format_f64(v);
  return *this;
}
Writer& Writer::string(std::string_view s) {
  separator();
  out_ += quote(s);
  return *this;
}
// Writes a whole tree as one element. write_compact places the commas inside it, so first_ is not
// touched beyond this one separator.
Writer& Writer::value(const Value& v) {
  separator();
  write_compact(out_, v);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Reader errors

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", v.as_bool());
    case Kind::u64: return fmt::format("integer `{}`", v.as_u64());
    case Kind::i64: return fmt::format("integer `{}`", v.as_i64());
    // Goes through format_f64 so that 1.0 is shown as `1.0` and cannot be mistaken for an integer.
    case Kind::f64: return fmt::format("floating point `{}`", format_f64(v.as_f64()));
    case Kind::string: return fmt::format("string {}", quote(v.as_string()));
    // Containers are only named, which keeps the message short however large they are.
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

base::Error error_at(const Value& v, std::string message) {
  Position p = v.position();
  // Without a known position the message is left as it is, rather than naming a meaningless place.
  if (p.known()) message += fmt::format(" at line {} column {}", p.line, p.column);
  return base::Error(std::move(message));
}

base::Error invalid_type(const Value& v, std::string_view expected) {
  return error_at(v, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

base::Error duplicate_field(const Value& where, std::string_view key) {
  return error_at(where, fmt::format("duplicate field `{}`", key));
}

// The key has no value of its own to point at, so where supplies the position. For a parsed object
// that is its closing brace.
base::Error missing_field(const Value& where, std::string_view key) {
  return error_at(where, fmt::format("missing field `{}`", key));
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto cp = unicode::decode_next(text, pos);
    if (!cp) {
      // Not UTF-8 (a value never parsed from text): each byte shown by its number.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
      // Set from start, so exactly one byte is used up whatever the failed decode did to pos.
      pos = start + 1;
      continue;
    }
    switch (*cp) {
      // Doubling the backslash keeps the result unambiguous: a real line break becomes \n, while a
      // backslash followed by n becomes \\n.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*cp < 0x20 || *cp == 0x7f || (*cp >= 0x80 && *cp < 0xa0) || *cp == 0x2028 || *cp == 0x2029) {
          out += fmt::format("\\u{{{:04x}}}", static_cast<std::uint32_t>(*cp));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  return out;
}

base::Error unknown_variant(const Value& where, std::string_view name, const std::vector<std::string_view>& expected) {
  // The name is outside input: an error text stays on one line whatever it holds.
  std::string message = fmt::format("unknown variant `{}`, ", one_line(name));
  if (expected.empty()) {
    message += "there are no variants";
  } else if (expected.size() == 1) {
    message += fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    message += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    // Three or more names are listed with commas, as in "expected one of `a`, `b`, `c`"; two are
    // joined by "or" instead.
    message += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) message += ", ";
      message += fmt::format("`{}`", expected[i]);
    }
  }
  return error_at(where, std::move(message));
}

}  // namespace morvane::json
