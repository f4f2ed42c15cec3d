#pragma once
// Random identifiers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::base {

// Fills `out` from the system's secure random source; panics when there is none (an identifier
// or name must never be guessable, so there is no weaker fallback).
void secure_random(std::uint8_t* out, std::size_t n);

// A random version-4 UUID from the system's secure random source, in lower-case
// 8-4-4-4-12 form ("1b4e28ba-2fa1-41d2-883f-0016d3cca427").
std::string uuid_v4();

// The text form of 16 bytes with the version (4) and variant (10xx) bits set.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// True for a lower-case version-4 UUID text as uuid_v4() writes it.
bool is_uuid_v4(std::string_view text);

}  // namespace morvane::base
