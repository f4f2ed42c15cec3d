/*
 * Checks the embedded asset table against its own contents and against the content-security policy
 * built from it. The files are decoded from Brotli into a map by request path, which the first two
 * tests use to check names, references between files and script hashes. The last test takes the
 * table's hashes as they are and checks how they are placed in the policy, so it relies on the
 * hash test to show that they belong to the scripts.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "assets/embedded_assets.hpp"
#include "assets/unbrotli.hpp"
#include "manifest/app_config.hpp"

namespace morvane {
namespace {

using ::testing::HasSubstr;

// Gives the hash in the quoted form a policy expects. The 32 digest bytes become 44 Base64
// characters, and EVP_EncodeBlock adds a terminating zero, hence the 45-byte buffer.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[45];
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Request path -> decoded bytes.
std::map<std::string, std::string> decoded_table() {
  std::map<std::string, std::string> files;
  for (const auto& f : assets::embedded_assets().files) {
    auto bytes = test::unbrotli(f.brotli);
    EXPECT_TRUE(bytes) << f.path << " is not a Brotli stream";
    // A file that fails to decode is kept as an empty string, so the other files are still
    // checked. A repeated path overwrites its earlier entry, which is how the size check in the
    // first test finds duplicates.
    files[f.path] = bytes.value_or("");
  }
  return files;
}

// Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole path is returned.
std::string file_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(EmbeddedAssets, HoldsThePageItsBundleStyleSheetAndThreePageModules) {
  auto table = assets::embedded_assets();
  ASSERT_EQ(table.files.size(), 6u);
  auto files = decoded_table();
  ASSERT_EQ(files.size(), 6u) << "request paths are unique";
  ASSERT_TRUE(files.contains("/index.html"));

  std::map<std::string, std::string> by_kind;  // "index", "core", "event", "window", "style"
  const std::regex hashed(R"(^/assets/(index|core|event|window|style)-[A-Za-z0-9_-]{6,}\.(js|css)$)");
  for (const auto& [path, bytes] : files) {
    if (path == "/index.html") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(path, m, hashed)) << path;
    // Holds in both directions: the style sheet must be .css, and the other four kinds must be
    // .js.
    EXPECT_EQ(m[2] == "css", m[1] == "style") << path;
    by_kind[m[1]] = path;
    EXPECT_FALSE(bytes.empty()) << path;
  }
  // Two files of the same kind would share one entry and leave fewer than five. Passing this also
  // means that the by_kind lookups below find real paths.
  ASSERT_EQ(by_kind.size(), 5u);

  const auto& html = files["/index.html"];
  EXPECT_THAT(html, HasSubstr(R"(<html lang="sv">)"));
  EXPECT_THAT(html, HasSubstr(R"(<meta charset="UTF-8")"));
  EXPECT_THAT(html, HasSubstr(R"(name="viewport" content="width=device-width, initial-scale=1.0")"));
  EXPECT_THAT(html, HasSubstr("<title>Morvane</title>"));
  EXPECT_THAT(html, HasSubstr(R"(<div id="root"></div>)"));
  EXPECT_THAT(html, HasSubstr(R"(<script type="module" crossorigin src=")" + by_kind["index"] + "\""));
  EXPECT_THAT(html, HasSubstr(R"(<link rel="stylesheet" crossorigin href=")" + by_kind["style"] + "\""));
  // One script element, the bundle: the page keeps no inline script.
  std::size_t scripts = 0;
  for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);

  // The page modules load on demand from the bundle, and each talks to the desktop's interface.
  const auto& bundle = files[by_kind["index"]];
  for (const char* kind : {"core", "event", "window"}) {
    // The bundle names its modules relative to its own folder, so only the file name is compared.
    EXPECT_THAT(bundle, HasSubstr("./" + file_name(by_kind[kind]))) << kind;
    EXPECT_THAT(files[by_kind[kind]], HasSubstr("__MORVANE_INTERNALS__")) << kind;
  }
}

TEST(EmbeddedAssets, CarriesTheHashOfEachScript) {
  auto table = assets::embedded_assets();
  std::vector<std::string> expected;
  for (const auto& [path, bytes] : decoded_table()) {
    if (path.ends_with(".js")) expected.push_back(sha256_source(bytes));
  }
  ASSERT_EQ(expected.size(), 4u);
  // The map yields the scripts sorted by path, an order the table need not follow.
  EXPECT_THAT(table.script_hashes, ::testing::UnorderedElementsAreArray(expected));
  // 32 bytes are ten groups of three plus two left over, which gives 43 characters and one padding
  // sign.
  for (const auto& h : table.script_hashes) EXPECT_THAT(h, ::testing::MatchesRegex("'sha256-[A-Za-z0-9+/]{43}='"));
}

TEST(LocalPagesPolicy, AllowsOnlyTheLocalOriginAndTheBuiltScripts) {
  auto table = assets::embedded_assets();
  auto ctx = manifest::build_app_context(table);
  ASSERT_TRUE(ctx.config.csp);
  std::string expected = "default-src 'self'; script-src 'self'";
  for (const auto& h : table.script_hashes) expected += " " + h;
  expected += "; object-src 'none'; img-src 'self' data:";
  EXPECT_EQ(*ctx.config.csp, expected);
  // Without hashes the script rule ends right after 'self', with no stray space.
  EXPECT_EQ(manifest::local_pages_csp({}), "default-src 'self'; script-src 'self'; object-src 'none'; img-src 'self' data:");
}

}  // namespace
}  // namespace morvane
