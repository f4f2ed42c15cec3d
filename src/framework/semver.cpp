/*
 * Parses, prints and orders semantic versions. Parsing cuts the text from the right, build
 * metadata first and then the pre-release, and validates each piece before reading the three core
 * numbers. The comparison relies on that validation: pre-release identifiers are taken to be
 * non-empty and, when numeric, free of leading zeros. Identifiers stay as text and are split again
 * for each comparison.
 */
#include "framework/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace morvane::framework {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Keeps empty pieces: "a..b" gives three and an empty string gives one. That lets identifiers()
// reject stray dots and a bare "-" or "+" with nothing after it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

base::Result<std::uint64_t> number(std::string_view part, std::string_view what) {
  if (!all_digits(part)) return base::failf("invalid {} number", what);
  if (part.size() > 1 && part.front() == '0') return base::failf("invalid leading zero in {} number", what);
  std::uint64_t n = 0;
  // Only digits get this far, so a failure here means overflow: 18446744073709551616 is one more
  // than 64 bits can hold.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc{} || end != part.data() + part.size()) return base::failf("{} number is too large", what);
  return n;
}

// The flag applies the leading-zero rule to pre-releases only: "1.0.0-01" is rejected, "1.0.0+01"
// is accepted.
base::Status identifiers(std::string_view part, std::string_view what, bool numeric_without_zeros) {
  for (auto id : split_dots(part)) {
    if (id.empty()) return base::failf("empty identifier in {}", what);
    if (!std::all_of(id.begin(), id.end(), identifier_char)) return base::failf("invalid character in {}", what);
    if (numeric_without_zeros && all_digits(id) && id.size() > 1 && id.front() == '0') {
      return base::failf("invalid leading zero in {}", what);
    }
  }
  return {};
}

// Numeric identifiers that are too long for 64 bits still compare as numbers: by length, then
// digit by digit (no leading zeros, so the longer one is the larger).
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

base::Result<SemVer> parse_semver(std::string_view text) {
  auto fail = [&](const base::Error& cause) {
    return base::fail(base::Error(fmt::format("invalid version {:?}: {}", text, cause.message())));
  };
  SemVer v;
  std::string_view rest = text;
  // The build part has to go first because it may contain hyphens: in "1.0.0+a-b" the hyphen
  // belongs to the build and starts no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (auto ok = identifiers(v.build, "build metadata", false); !ok) return fail(ok.error());
  }
  // Splits at the first hyphen, so later ones stay in the pre-release: "1.0.0-rc-1" has the
  // pre-release "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (auto ok = identifiers(v.pre, "pre-release", true); !ok) return fail(ok.error());
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return fail(base::Error("expected major.minor.patch"));
  auto major = number(core[0], "major");
  if (!major) return fail(major.error());
  auto minor = number(core[1], "minor");
  if (!minor) return fail(minor.error());
  auto patch = number(core[2], "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string to_string(const SemVer& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

// Can return equal for versions that operator== tells apart, since that operator also compares the
// build text.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above every pre-release of the same numbers.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  auto x = split_dots(a.pre);
  auto y = split_dots(b.pre);
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    bool xn = all_digits(x[i]);
    bool yn = all_digits(y[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      // Makes rc.2 lower than rc.10, which a text comparison would order the other way round.
      c = compare_numeric(x[i], y[i]);
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // Plain byte order, so upper-case letters sort before lower-case ones.
      c = x[i].compare(y[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list ranks higher: alpha is below
  // alpha.1.
  return x.size() <=> y.size();
}

}  // namespace morvane::framework
