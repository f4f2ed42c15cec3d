/*
 * Holds a clipboard backend to keeping text exactly, clearing completely, setting exclusion marks
 * and restoring what a snapshot saw. Each test first puts its own content in place, changes it
 * through the clipboard interface and reads it back. The host supplies the picture and the look at
 * raw formats.
 */
#include <algorithm>

#include "contract/host.hpp"
#include "platform/clipboard.hpp"

namespace morvane::contract {
namespace {

using platform::ClipboardExclusions;
using platform::ClipboardFormat;

TEST_F(Contract, ClipboardTextRoundTrips) {
  auto& clip = *p().clipboard;
  // The samples cover letters outside ASCII, an emoji with a skin tone, a line break that must
  // stay \r\n, and a single blank that must not count as empty.
  for (std::string_view text : {"hej", "åäö ÅÄÖ – ”citat”", "tumme 👍🏽", "rad ett\r\nrad två", " "}) {
    ASSERT_TRUE(clip.set_text(text)) << text;
    auto back = clip.text();
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, text);
    auto kinds = clip.formats();
    ASSERT_TRUE(kinds);
    EXPECT_NE(std::find(kinds->begin(), kinds->end(), ClipboardFormat::text), kinds->end()) << text;
  }
}

TEST_F(Contract, ClearedClipboardHasNoText) {
  auto& clip = *p().clipboard;
  ASSERT_TRUE(clip.set_text("något"));
  ASSERT_TRUE(clip.clear());
  // No text is reported as a missing result, not as an empty string.
  EXPECT_FALSE(clip.text());
  auto kinds = clip.formats();
  ASSERT_TRUE(kinds);
  EXPECT_TRUE(kinds->empty());
}

TEST_F(Contract, ExclusionFormatsAreZeroBesideTheText) {
  auto& clip = *p().clipboard;
  // A mark must hold exactly these four zero bytes; a mark that was not asked for must be absent,
  // not merely empty.
  const platform::Bytes zero(4, 0);
  struct Case {
    ClipboardExclusions ask;
    bool history;
    bool cloud;
  };
  // All four combinations, because each mark has to follow its own flag and leave the other alone.
  for (const Case& c : {Case{{false, false}, false, false}, Case{{true, false}, true, false},
                        Case{{false, true}, false, true}, Case{{true, true}, true, true}}) {
    ASSERT_TRUE(clip.set_text("hemligt", c.ask));
    EXPECT_EQ(*clip.text(), "hemligt");
    auto history = host_->clipboard_format(platform::clipboard_history_format);
    auto cloud = host_->clipboard_format(platform::cloud_clipboard_format);
    EXPECT_EQ(history.has_value(), c.history);
    EXPECT_EQ(cloud.has_value(), c.cloud);
    if (history) {
      EXPECT_EQ(*history, zero);
    }
    if (cloud) {
      EXPECT_EQ(*cloud, zero);
    }
  }
  // A plain copy afterwards carries neither.
  ASSERT_TRUE(clip.set_text("vanligt"));
  EXPECT_FALSE(host_->clipboard_format(platform::clipboard_history_format));
}

TEST_F(Contract, ASnapshotPutsBackAPictureAndATextWithItsMarks) {
  auto& clip = *p().clipboard;
  host_->put_clipboard_picture();
  auto picture = clip.snapshot();
  ASSERT_TRUE(picture) << picture.error().full();
  ASSERT_FALSE(picture->empty());
  ASSERT_TRUE(clip.set_text("diktat"));
  ASSERT_TRUE(clip.restore(*picture));
  auto kinds = clip.formats();
  ASSERT_TRUE(kinds);
  EXPECT_NE(std::find(kinds->begin(), kinds->end(), ClipboardFormat::image), kinds->end());
  EXPECT_FALSE(clip.text()) << "the dictated text is gone again";

  // Only one of the two marks is set, so the checks after the restore catch a lost mark as well as
  // an added one.
  ASSERT_TRUE(clip.set_text("kopierat", {.history = true, .cloud = false}));
  auto copy = clip.snapshot();
  ASSERT_TRUE(copy);
  ASSERT_TRUE(clip.set_text("diktat"));
  ASSERT_TRUE(clip.restore(*copy));
  EXPECT_EQ(*clip.text(), "kopierat");
  EXPECT_TRUE(host_->clipboard_format(platform::clipboard_history_format));
  EXPECT_FALSE(host_->clipboard_format(platform::cloud_clipboard_format));

  // A snapshot of an empty clipboard is valid too, and restoring it must remove the text copied in
  // between.
  ASSERT_TRUE(clip.clear());
  auto nothing = clip.snapshot();
  ASSERT_TRUE(nothing);
  ASSERT_TRUE(clip.set_text("diktat"));
  ASSERT_TRUE(clip.restore(*nothing));
  EXPECT_FALSE(clip.text());
}

TEST_F(Contract, InvalidUtf8IsRefusedAndLeavesTheClipboard) {
  auto& clip = *p().clipboard;
  ASSERT_TRUE(clip.set_text("före"));
  // The text ends in the first byte of a two-byte character. The refusal has to come before the
  // old content is cleared, or "före" would be lost.
  EXPECT_FALSE(clip.set_text("tr\xC3"));
  EXPECT_EQ(*clip.text(), "före");
}

}  // namespace
}  // namespace morvane::contract
