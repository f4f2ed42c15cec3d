/*
 * Turns Markdown-flavoured text into plain lines. The input is first brought to LF line breaks,
 * then each line passes through a fixed order: rule lines are dropped, block marks stripped until
 * nothing changes, backslash escapes resolved, and inline marks removed. The order matters, since
 * an escaped character must not be mistaken for a mark at the start of a line. Sections use the
 * same conversion for heading and content before they are accepted as items.
 */
#include "ehr/note_text.hpp"

#include <vector>

#include "base/unicode.hpp"

namespace morvane::ehr {

namespace {

// Goes through the text once and does not search inserted text again. find must not be empty, or
// the position would never advance.
void replace_all(std::string& text, std::string_view find, std::string_view by) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(find); at != std::string::npos; at = text.find(find, from)) {
    out.append(text, from, at - from);
    out += by;
    from = at + find.size();
  }
  // Still 0 only when nothing matched, since a match moves it past the found text; the input is
  // then left as it is.
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Scalars of a line; a broken byte is carried as U+FFFD so the scan never stops on it.
std::u32string scalars(std::string_view line) {
  std::u32string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (auto c = unicode::decode_next(line, pos)) {
      out.push_back(*c);
    } else {
      out.push_back(U'\uFFFD');
      // Steps over one byte, so the loop ends even on input that cannot be decoded.
      ++pos;
    }
  }
  return out;
}

// Needs at least three of the same mark, with white space allowed between: "- - -" is a rule, "**"
// and "-*-" are not.
bool is_rule_line(std::string_view line) {
  std::size_t count = 0;
  char32_t mark = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    auto c = unicode::decode_next(line, pos);
    if (!c) return false;
    if (unicode::is_whitespace(*c)) continue;
    if (*c != U'-' && *c != U'*' && *c != U'_') return false;
    if (mark != 0 && *c != mark) return false;
    mark = *c;
    ++count;
  }
  return count >= 3;
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// One pass of the block-mark rules over a trimmed line.
std::string_view strip_block_marks_once(std::string_view line) {
  if (starts(line, "#")) {
    // Without another character the search gives npos, which min turns into the line length; a
    // line of only hashes becomes empty. A hash run not followed by a space stays, so "#tag" is
    // kept.
    const std::size_t run = std::min(line.find_first_not_of('#'), line.size());
    if (run == line.size()) {
      line = {};
    } else if (line[run] == ' ') {
      line = unicode::trim_start(line.substr(run));
    }
  }
  if (starts(line, ">")) line = unicode::trim_start(line.substr(1));
  if (line.size() < 2) return line;
  for (std::string_view mark : {"- ", "* ", "+ "}) {
    if (line.size() < 2) return line;
    if (starts(line, mark)) line = unicode::trim_start(line.substr(2));
  }
  if (line.size() < 2) return line;
  // The bullet takes three bytes in UTF-8, so with its space the mark is four bytes long.
  if (line.size() >= 4 && starts(line, "\u2022 ")) line = unicode::trim_start(line.substr(4));
  for (std::string_view box : {"[ ] ", "[x] ", "[X] "}) {
    if (line.size() >= 4 && starts(line, box)) line = line.substr(4);
  }
  return line;
}

// The flag lets the inline pass tell a literal asterisk or underscore from an emphasis mark.
struct Char {
  char32_t c;
  bool escaped;  // an asterisk or underscore that came from a backslash escape
};

bool escapable(char32_t c) {
  switch (c) {
    case U'\\': case U'`': case U'*': case U'_': case U'{': case U'}': case U'[': case U']': case U'(':
    case U')': case U'#': case U'+': case U'-': case U'.': case U'!': case U'>': case U'|': case U'~':
      return true;
    default:
      return false;
  }
}

// Runs after block marks are stripped, so "\# 1" comes out as "# 1" with its hash. A backslash
// before any other character, or at the end of the line, is kept.
std::vector<Char> unescape(std::string_view line) {
  const std::u32string in = scalars(line);
  std::vector<Char> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == U'\\' && i + 1 < in.size() && escapable(in[i + 1])) {
      const char32_t c = in[++i];
      out.push_back({c, c == U'*' || c == U'_'});
    } else {
      out.push_back({in[i], false});
    }
  }
  return out;
}

bool plain(const Char& ch, char32_t c) { return !ch.escaped && ch.c == c; }

std::string inline_marks(const std::vector<Char>& in) {
  std::string out;
  const std::size_t n = in.size();
  const auto ws = [&](std::size_t i) { return !in[i].escaped && unicode::is_whitespace(in[i].c); };
  const auto alnum = [&](std::size_t i) { return !in[i].escaped && unicode::is_alphanumeric(in[i].c); };
  const auto copy = [&](std::size_t i) { unicode::append_utf8(out, in[i].c); };
  for (std::size_t i = 0; i < n; ++i) {
    const Char& ch = in[i];
    if (ch.escaped) {
      copy(i);
    } else if (ch.c == U'[') {
      // For "[a](b)" close is 2 and paren stops at 5, so only "a" is copied and the scan goes on
      // after the parenthesis. Setting paren to n means no link; the bracket is then copied as
      // ordinary text.
      std::size_t close = i + 1;
      while (close < n && !plain(in[close], U']')) ++close;
      std::size_t paren = close + 2;
      if (close + 1 < n && plain(in[close + 1], U'(')) {
        while (paren < n && !plain(in[paren], U')')) ++paren;
      } else {
        paren = n;
      }
      if (close < n && paren < n) {
        for (std::size_t k = i + 1; k < close; ++k) copy(k);
        i = paren;
      } else {
        copy(i);
      }
    } else if (ch.c == U'*') {
      // An asterisk with white space or a line end on both sides is kept, as in "2 * 3"; in
      // "**fet**" all four are dropped.
      const bool before = i == 0 || ws(i - 1);
      const bool after = i + 1 == n || ws(i + 1);
      if (before && after) copy(i);
    } else if (ch.c == U'_') {
      // A double underscore is dropped as a pair. A single one stays only between letters or
      // digits, so "a_b" is kept and "_a_" becomes "a".
      if (i + 1 < n && plain(in[i + 1], U'_')) {
        ++i;
      } else if (i > 0 && i + 1 < n && alnum(i - 1) && alnum(i + 1)) {
        copy(i);
      }
    } else if (ch.c != U'`') {
      copy(i);
    }
  }
  return out;
}

}  // namespace

std::string markdown_to_plain(std::string_view input) {
  std::string text(input);
  // Comes first, so that splitting at LF leaves no carriage returns from CRLF pairs at the line
  // ends.
  replace_all(text, "\r\n", "\n");
  replace_all(text, "<br>", "\n");
  replace_all(text, "<br/>", "\n");
  replace_all(text, "<br />", "\n");
  replace_all(text, "&nbsp;", " ");

  std::vector<std::string> lines;
  bool last_blank = true;  // nothing collected yet: leading blank lines disappear
  std::size_t from = 0;
  // With <= the empty piece after a final line break is visited too; from then passes the size and
  // the loop ends.
  while (from <= text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    std::string_view line = std::string_view(text).substr(from, end - from);
    from = end + 1;
    // Tested before the marks are stripped, since "- - -" would otherwise shrink to a lone "-".
    // last_blank is left unchanged, so blank lines on both sides of a rule still merge into one.
    if (is_rule_line(line)) continue;
    line = unicode::trim(line);
    // Marks can be nested: "> # Plan" loses the quote mark in the first pass and the hash in the
    // second. Each change shortens the line, so the loop ends.
    for (;;) {
      const std::string_view next = strip_block_marks_once(line);
      if (next == line) break;
      line = next;
    }
    std::string done = inline_marks(unescape(line));
    // Judged after the marks are gone, so a line holding only "**" counts as blank.
    if (!unicode::is_blank(done)) {
      lines.push_back(std::move(done));
      last_blank = false;
    } else if (!last_blank) {
      lines.emplace_back();
      last_blank = true;
    }
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// A heading such as "**Plan:**" becomes "Plan". One that consists only of marks or colons ends up
// empty, and the section gives no item.
std::optional<TransferItem> section_item(std::string_view heading, std::string_view content) {
  std::string h = markdown_to_plain(heading);
  for (char& c : h) {
    if (c == '\n') c = ' ';
  }
  std::string_view hv = unicode::trim(h);
  while (!hv.empty() && hv.back() == ':') hv.remove_suffix(1);
  // Trimmed again because "Plan :" leaves a space once the colon is gone.
  hv = unicode::trim(hv);
  const std::string text = markdown_to_plain(content);
  const std::string_view tv = unicode::trim(text);
  if (hv.empty() || tv.empty()) return std::nullopt;
  return TransferItem{std::string(hv), std::string(tv)};
}

}  // namespace morvane::ehr
