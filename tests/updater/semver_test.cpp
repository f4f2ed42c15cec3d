// Semantic versions: what is read, what is refused, and precedence with pre-release rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/semver.hpp"

namespace morvane::framework {
namespace {

// Each text must parse into the listed fields and print back unchanged, so neither the pre-release
// nor the build part may be normalised. The last case holds 2^64 - 1, the largest number a 64-bit
// field can take.
TEST(SemVer, ReadsReleasesPreReleasesAndBuildMetadata) {
  struct Case {
    const char* text;
    SemVer want;
  };
  const Case cases[] = {
      {"0.3.2", {0, 3, 2, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-rc.1", {1, 0, 0, "rc.1", ""}},
      {"1.0.0-alpha-beta.0.x-1", {1, 0, 0, "alpha-beta.0.x-1", ""}},
      {"1.0.0+build.007", {1, 0, 0, "", "build.007"}},
      {"2.0.0-beta.2+exp.sha.5114f85", {2, 0, 0, "beta.2", "exp.sha.5114f85"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().full();
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(to_string(*v), c.text);
  }
}

TEST(SemVer, RefusesMalformedTexts) {
  // The near misses matter most: "1.2.3-01" has a leading zero in a numeric identifier, "\xc3\xa9"
  // is a letter outside ASCII, and 18446744073709551616 is one more than 64 bits hold.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                          "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b", "1.2.-3",
                          "a.b.c", "1.2.3-\xc3\xa9", "18446744073709551616.0.0"}) {
    auto v = parse_semver(bad);
    EXPECT_FALSE(v) << '"' << bad << "\" was read as " << (v ? to_string(*v) : "");
    if (!v) {
      EXPECT_TRUE(v.error().message().starts_with("invalid version ")) << v.error().message();
    }
  }
}

TEST(SemVer, PrecedenceFollowsThePreReleaseRules) {
  // Each entry ranks strictly above the one before it.
  const std::vector<std::string> ascending = {
      "0.3.2-rc.1",     "0.3.2",        "0.3.10",     "0.4.0-alpha",   "0.4.0-alpha.1", "0.4.0-alpha.beta",
      "0.4.0-beta",     "0.4.0-beta.2", "0.4.0-beta.11", "0.4.0-rc.1", "0.4.0-rc.1.1", "0.4.0",
      "1.0.0-99999999999999999999",   "1.0.0-199999999999999999999", "1.0.0-a", "1.0.0",  "2.0.0", "10.0.0",
  };
  // Comparing all 18 entries with one another, in both orders and with themselves, also proves
  // that the ordering is symmetric.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = parse_semver(ascending[i]);
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[j];
      // The indexes give the expected result: "0.4.0-beta.2" is entry 7 and "0.4.0-beta.11" entry
      // 8, so the answer must be less, which a comparison as text would get wrong. The identifiers
      // of 20 and 21 nines-and-ones digits exceed 64 bits and must still rank as numbers.
      EXPECT_EQ(compare_precedence(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata takes no part in precedence, with or without a pre-release.
  EXPECT_EQ(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_EQ(compare_precedence(*parse_semver("1.0.0-rc.1+a"), *parse_semver("1.0.0-rc.1")),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace morvane::framework
