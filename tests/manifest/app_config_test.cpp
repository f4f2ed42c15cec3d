// The built-in application configuration and the context built from it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "framework/app.hpp"
#include "framework/sim/host.hpp"
#include "auth/auth.hpp"
#include "manifest/app_config.hpp"
#include "settings/config_dir.hpp"

namespace morvane::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Counts the bytes that do not have the form 10xxxxxx, which only continuation bytes have. "å" is
// C3 A5: C3 is counted, A5 is not, so two bytes make one character. The input must be valid UTF-8.
std::size_t utf8_characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One identity everywhere: the configuration folder and the vault entries are named by the
// identifier, the package carries the configured version, and that is the build's own.
TEST(BuiltInConfig, HoldsOneIdentityWithTheRestOfTheSystem) {
  auto c = built_in_config();
  auto p = package_details();
  EXPECT_EQ(c.identifier, settings::app_identifier);
  EXPECT_EQ(c.identifier, auth::credential_service);
  EXPECT_EQ(c.version, MORVANE_PROJECT_VERSION);
  EXPECT_EQ(c.version, fmt::format("{}.{}.{}", p.version.major, p.version.minor, p.version.patch));
  // The comparison above joins only three numbers, so a pre-release or build part would go
  // unnoticed without this check.
  EXPECT_TRUE(p.version.pre.empty() && p.version.build.empty());
  EXPECT_EQ(c.product_name, p.name);
  EXPECT_FALSE(c.csp.has_value());
  EXPECT_THAT(c.deep_link_schemes, ElementsAre("morvane-dictate"));
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  const auto& endpoint = c.updater.endpoints[0];
  EXPECT_THAT(endpoint, StartsWith("https://"));
  // The placeholders must still stand in the configuration in their double braces; they are filled
  // in when an update is looked for.
  EXPECT_TRUE(endpoint.ends_with("/v1/update/stable/{{target}}/{{arch}}/{{current_version}}")) << endpoint;
}

TEST(BuiltInConfig, TheUpdateKeyIsAMinisignPublicKeyFile) {
  // sodium_init returns 0 the first time and 1 when the library is already set up, so both are
  // accepted; only a negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  const auto& key = built_in_config().updater.pubkey;
  // 152 base64 characters decode to at most 114 bytes, so a buffer as long as the key is more than
  // large enough and is cut to the real length below.
  ASSERT_EQ(key.size(), 152u);
  std::string file(key.size(), '\0');
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), key.data(), key.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(len);
  auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_THAT(file.substr(0, newline), StartsWith("untrusted comment: "));
  // The key is encoded twice: the outer base64 holds a file of two lines, and its second line is
  // base64 again.
  std::string line = file.substr(newline + 1);
  ASSERT_TRUE(line.ends_with("\n"));
  // The decoder is given no characters to ignore, so it would reject the line with its line feed
  // still on.
  line.pop_back();
  unsigned char raw[64];
  std::size_t raw_len = 0;
  ASSERT_EQ(sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &raw_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  ASSERT_EQ(raw_len, 42u) << "algorithm, key id and Ed25519 key";
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
}

TEST(BuiltInConfig, DefinesTheOverlayWindow) {
  auto c = built_in_config();
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "overlay");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Morvane Overlay");
  EXPECT_EQ(w.width, 360);
  EXPECT_EQ(w.height, 64);
  EXPECT_FALSE(w.x || w.y || w.min_width || w.max_width);
  EXPECT_TRUE(w.create_at_start);
  EXPECT_TRUE(w.transparent && w.always_on_top && w.skip_taskbar);
  // Each of these expectations covers a group of flags: it fails as soon as one of them is on,
  // without telling which.
  EXPECT_FALSE(w.visible || w.focus || w.focusable || w.decorations || w.shadow);
  EXPECT_FALSE(w.resizable || w.maximizable || w.minimizable || w.closable);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.center || w.always_on_bottom || w.visible_on_all_workspaces ||
               w.content_protected || w.zoom_hotkeys || w.browser_extensions || w.incognito);
}

TEST(PackageDetails, AreTheProductsOwn) {
  auto p = package_details();
  EXPECT_EQ(p.name, "Morvane");
  EXPECT_EQ(p.version, (framework::SemVer{0, 3, 2, "", ""}));
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.package_name, "morvane-dictate-desktop");
  EXPECT_EQ(p.description.size(), 87u);
  // Two fewer than the byte count above, so the text has two continuation bytes; an accent lost or
  // encoded twice would change one of the numbers.
  EXPECT_EQ(utf8_characters(p.description), 85u);
}

TEST(WindowIcon, IsA32PixelRgbaImageWithVisiblePixels) {
  auto icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels of four bytes each.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The corners are transparent, the centre is opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  // Row 16, column 16: pixel 528 starts at byte 2112, and its alpha is the fourth byte, 2115.
  std::size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(icon.rgba[centre + 3], 255);
}

// Empty input, a file that ends after the signature and another image format must each come back
// as an error with the same prefix, not as an empty image.
TEST(WindowIcon, ABrokenPngIsAnError) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'},  // a signature and nothing else
      {'G', 'I', 'F', '8', '9', 'a'},
  };
  for (const auto& bytes : cases) {
    auto r = decode_png_rgba(bytes);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("decoding PNG: "));
  }
}

TEST(AppContext, BuildsAnApplicationWhoseOverlayExistsHidden) {
  framework::AssetTable assets;
  assets.files.push_back({"/index.html", "x"});
  auto ctx = build_app_context(assets);
  // The context is checked before the build, since it is moved into the builder below and must not
  // be read afterwards.
  ASSERT_EQ(ctx.assets.files.size(), 1u) << "the caller's assets are kept";
  EXPECT_EQ(ctx.access.manifest.size(), 15u) << "the permission manifest travels in the context";
  EXPECT_EQ(ctx.access.allows.size(), 131u) << "with the local windows' grants resolved";
  auto host = std::make_shared<framework::SimWindowHost>();
  auto app = framework::Builder().build(std::move(ctx), host);
  ASSERT_TRUE(app);
  auto overlay = host->window("overlay");
  ASSERT_TRUE(overlay);
  // The window is created at start but not shown, so it can appear later without being built
  // first.
  EXPECT_FALSE(overlay->visible);
  EXPECT_TRUE(overlay->def.skip_taskbar);
  EXPECT_EQ(overlay->size, (framework::LogicalSize{360, 64}));
  EXPECT_EQ(host->default_icon().rgba.size(), 4096u);
}

}  // namespace
}  // namespace morvane::manifest
