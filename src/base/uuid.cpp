/*
 * Builds version 4 UUIDs by filling 16 bytes from secure_random and formatting them as lower-case
 * hex, and checks text for that same form.
 */
#include "base/uuid.hpp"

#include <cerrno>
#include <cstddef>


#include "base/panic.hpp"

namespace morvane::base {

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
  // The high half of this byte is the version: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, so the digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  secure_random(b.data(), b.size());
  return format_uuid_v4(b);
}

// Strict: upper-case digits or braces are refused.
bool is_uuid_v4(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const char variant = t[19];
  return t[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace morvane::base
