// The demo's pictures of the front-end: real PNGs from the Chromium host, one per pill state at
// the overlay's size, each showing something else, and the loading card at the main window's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/fs.hpp"
#include "chromium/png_size.hpp"
#include "devstack/pictures.hpp"

namespace morvane::devstack {
namespace {

TEST(FrontEndPictures, AreRealPngsOfEachPillStateAndOfTheLoadingCard) {
  auto folder = std::filesystem::temp_directory_path() / ("morvane-pictures-test-" + std::to_string(::getpid()));
  auto pictures = take_front_end_pictures(folder / "new");
  ASSERT_TRUE(pictures) << pictures.error().full();
  std::vector<std::string> names;
  std::set<std::string> distinct;
  for (const auto& p : *pictures) {
    SCOPED_TRACE(p.name);
    names.push_back(p.name);
    EXPECT_EQ(p.file, folder / "new" / (p.name + ".png"));
    auto png = fs::read_file(p.file);
    ASSERT_TRUE(png);
    auto expected = p.name == "loading-card" ? std::make_pair(1280u, 860u) : std::make_pair(360u, 64u);
    EXPECT_EQ(testing::png_size(*png), expected);
    distinct.insert(*png);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("pill-listening", "pill-partial", "pill-transcribing", "pill-injected",
                                            "pill-error", "pill-learning", "loading-card"));
  EXPECT_EQ(distinct.size(), names.size()) << "every state looks different";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace morvane::devstack
