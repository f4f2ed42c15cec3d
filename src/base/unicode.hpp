#pragma once
// Unicode helpers on ICU: White_Space trimming, full lower-casing, character categories and
// UTF-8 / UTF-16 conversion. Texts are UTF-8 in std::string everywhere in the system.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::unicode {

// Removes leading and trailing characters with the White_Space property (U+00A0 included).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when every character is White_Space (an empty text too).
bool is_blank(std::string_view text);

// Full (context-sensitive, length-changing) lower-case mapping: "İ" -> "i̇", final sigma.
std::string to_lower(std::string_view text);

bool is_whitespace(char32_t c);
bool is_alphabetic(char32_t c);  // the Alphabetic property
bool is_numeric(char32_t c);     // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);

// ASCII-only case folding, for protocol words (schemes, header names, key names) where a full
// Unicode mapping would be wrong: other bytes pass through unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// UTF-8 validation and decoding.
bool is_valid_utf8(std::string_view text);
// Decodes one scalar at `pos`, advancing it; nullopt on an invalid sequence (pos unchanged).
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
// Number of Unicode scalar values in a valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// Conversions. Invalid input is an error ("invalid utf-8 sequence", "unpaired surrogate").
base::Result<std::u16string> utf8_to_utf16(std::string_view text);
base::Result<std::string> utf16_to_utf8(std::u16string_view text);
// Lossy form: invalid sequences / unpaired surrogates become U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view text);
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace morvane::unicode
