// Serving the embedded front-end from the asset table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/brotli_text.hpp"

#include "framework/assets.hpp"

namespace morvane::framework {
namespace {

using testing::brotli_text;

std::string header(const AssetResponse& r, std::string_view name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

TEST(Assets, ServesTheTableDecompressedWithItsTypeAndAPolicyOnlyWhenConfigured) {
  AssetTable t;
  // The last entry is stored uncompressed on purpose: its path is found but decompression fails,
  // which must give 500 and not the 404 of an unknown path.
  t.files = {{"/index.html", brotli_text("<!doctype html>hej")}, {"/assets/app.js", brotli_text("1;")}, {"/broken.css", "not brotli"}};
  t.script_hashes = {"'sha256-a'", "'sha256-b'"};
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  // "/" maps to /index.html, and "?x=1#top" is dropped before the lookup. Both error bodies are
  // text/plain, whatever the extension asked for.
  for (const auto& c : std::vector<Case>{{"/", 200, "<!doctype html>hej", "text/html; charset=utf-8"},
                                         {"/index.html?x=1#top", 200, "<!doctype html>hej", "text/html; charset=utf-8"},
                                         {"/assets/app.js", 200, "1;", "text/javascript; charset=utf-8"},
                                         {"/missing.png", 404, "not found", "text/plain; charset=utf-8"},
                                         {"/broken.css", 500, "corrupt embedded asset", "text/plain; charset=utf-8"}}) {
    auto r = serve_asset(t, std::nullopt, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>") << "no policy configured";
  }
  // The hashes go at the end of script-src, before its semicolon; the directives on either side
  // stay as configured.
  EXPECT_EQ(header(serve_asset(t, std::string("default-src 'self'; script-src 'self'; object-src 'none'"), "/"),
                   "Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; object-src 'none'");
  EXPECT_EQ(header(serve_asset(t, std::string("script-src 'self' 'sha256-a' 'sha256-b'"), "/"), "Content-Security-Policy"),
            "script-src 'self' 'sha256-a' 'sha256-b'")
      << "hashes the policy names already are not repeated";
  // A bare name is put under the local origin, while a full URL comes back unchanged.
  EXPECT_EQ(page_url("index.html"), "https://morvane.localhost/index.html");
  EXPECT_EQ(page_url("https://app.example/x"), "https://app.example/x");
}

}  // namespace
}  // namespace morvane::framework
