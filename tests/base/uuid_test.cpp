/*
 * Checks how version 4 UUID text is formatted, generated and recognised: fixed bytes drive the
 * formatter, 200 generated values must be distinct and accepted by the recogniser, and a table
 * lists near misses it must refuse.
 */
#include "base/uuid.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace morvane::base {
namespace {

TEST(Uuid, VersionFourTextForm) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  // Version and variant bits override the input: all ones still give 4 and b (binary 1011), all
  // zeros 4 and 8.
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    EXPECT_TRUE(is_uuid_v4(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, Recognition) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", true},
      {"1B4E28BA-2FA1-41D2-883F-0016D3CCA427", false},  // upper case
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", false},  // version 1
      {"1b4e28ba-2fa1-41d2-c83f-0016d3cca427", false},  // wrong variant
      {"1b4e28ba2fa141d2883f0016d3cca427", false},
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca42", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_v4(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace morvane::base
