#pragma once
// Semantic versions as release numbers are written ("1.4.0", "2.0.0-rc.1+build.5"): reading,
// writing and precedence, with the pre-release rules (1.0.0-alpha < 1.0.0-alpha.1 <
// 1.0.0-beta < 1.0.0; numeric identifiers compare as numbers and below alphanumeric ones; build
// metadata never counts).

#include <compare>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "framework/context.hpp"

namespace morvane::framework {

// Strict: three numbers without leading zeros, then an optional "-" pre-release and an optional
// "+" build part, each of dot-separated non-empty identifiers of [0-9A-Za-z-] (numeric
// pre-release identifiers without leading zeros). No "v" prefix, no white space.
base::Result<SemVer> parse_semver(std::string_view text);

std::string to_string(const SemVer& v);

// Precedence; versions that differ only in build metadata are equivalent.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace morvane::framework
