/*
 * Converts between UTF-8 and UTF-16, and trims, classifies and lower-cases text by Unicode
 * properties. The UTF-8 readers all step through decode_next, which leaves the position alone on
 * bad input, so each caller decides whether to fail, stop or skip one byte. UTF-8 output goes
 * through append_utf8. Lower-casing goes to UTF-16 for ICU and back.
 */
#include "base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace morvane::unicode {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// UTF-16 text for ICU; broken UTF-8 becomes U+FFFD so that the call still gives an answer.
std::u16string to_icu(std::string_view text) { return utf8_to_utf16_lossy(text); }

}  // namespace

// The lead byte gives the length, its payload bits and the smallest value that length may encode;
// each continuation byte then adds six bits. For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC, and
// pos moves by 3.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;  // continuation byte, overlong lead (C0/C1) or beyond U+10FFFF
  }
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  // Written as a subtraction, it cannot overflow, since pos is below the size here.
  if (text.size() - pos < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses what the lead byte alone lets through: E0 80 80 decodes to 0, below min 0x800; ED A0
  // 80 gives the surrogate U+D800; F4 90 80 80 gives 0x110000.
  if (c < min || c > 0x10FFFF || is_surrogate(c)) return std::nullopt;
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  // A value UTF-8 cannot hold is replaced, so what is appended is valid for any argument.
  if (c > 0x10FFFF || is_surrogate(c)) c = replacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode_next(text, pos)) return false;
  }
  return true;
}

// The bytes 61 FF 62 count as 3: two letters and one stray byte.
std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode_next(text, pos)) ++pos;  // not valid: count the stray byte and go on
    ++n;
  }
  return n;
}

bool is_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Goes by general category, so letter numbers such as U+2167 and fractions such as U+00BD count,
// not just decimal digits.
bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decodes from a copy, so pos still points at the first character to keep when the loop
    // breaks. A broken byte also ends the trimming.
    std::size_t next = pos;
    auto c = decode_next(text, next);
    if (!c || !is_whitespace(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Forward scan: the end of the last character that is not white space (a broken byte
  // counts as text).
  std::size_t pos = 0;
  // Byte offset just past the last character to keep. For "a b  " it becomes 1, then 3, and the
  // two last spaces leave it there; all-blank text leaves it 0.
  std::size_t keep = 0;
  while (pos < text.size()) {
    auto c = decode_next(text, pos);
    if (!c) {
      ++pos;
      keep = pos;
    } else if (!is_whitespace(*c)) {
      keep = pos;
    }
  }
  return text.substr(0, keep);
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::string to_lower(std::string_view text) {
  std::u16string src = to_icu(text);
  if (src.empty()) return {};
  // Lower-casing can lengthen text, so there is some slack to spare most calls a second pass.
  std::vector<UChar> dest(src.size() + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dest.data(), static_cast<int32_t>(dest.size()), src.data(),
                           static_cast<int32_t>(src.size()), "", &status);
  // On overflow ICU still returns the full length needed, so one resize is enough. The status must
  // be cleared first, because ICU functions return at once when handed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dest.resize(static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    n = u_strToLower(dest.data(), static_cast<int32_t>(dest.size()), src.data(), static_cast<int32_t>(src.size()),
                     "", &status);
  }
  // If ICU fails, the caller gets the text back unchanged. A result that exactly fills the buffer
  // only raises a warning about the missing terminator, which is harmless because n carries the
  // length.
  if (U_FAILURE(status)) return std::string(text);
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(dest.data()),
                                                 static_cast<std::size_t>(n)));
}

base::Result<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no UTF-8 sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_next(text, pos);
    if (!c) return base::fail("invalid utf-8 sequence");
    if (*c < 0x10000) {
      out += static_cast<char16_t>(*c);
    } else {
      // Splits the 20 bits left after the subtraction into two halves. U+1F600 gives v = 0xF600,
      // hence D83D and DE00.
      char32_t v = *c - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_next(text, pos);
    char32_t v = c ? *c : replacement;
    // Moves on by one byte, so each undecodable byte gets its own U+FFFD: a cut-off E2 82 yields
    // two. Without this step the loop would not end.
    if (!c) ++pos;
    if (v < 0x10000) {
      out += static_cast<char16_t>(v);
    } else {
      v -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

namespace {

// Decodes one scalar from UTF-16 at `i`, advancing it; nullopt for an unpaired surrogate.
std::optional<char32_t> next16(std::u16string_view text, std::size_t& i) {
  // The unit is consumed before it is checked, so callers make progress even on nullopt. A high
  // surrogate without its partner uses up only itself, and the next unit is decoded on its own.
  char16_t u = text[i++];
  if (u < 0xD800 || u > 0xDFFF) return u;
  if (u <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
    // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(text[i]) - 0xDC00);
    ++i;
    return c;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = next16(text, i);
    if (!c) return base::fail("unpaired surrogate");
    append_utf8(out, *c);
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) append_utf8(out, next16(text, i).value_or(replacement));
  return out;
}

}  // namespace morvane::unicode
