// The program's own embedded front-end in the Chromium host: its page loads from the asset
// table under the local origin with the content-security policy, finds the framework's page-side
// interface and renders.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "assets/embedded_assets.hpp"
#include "framework/app.hpp"
#include "framework/chromium/host.hpp"

namespace morvane::framework::chromium {
namespace {

TEST(FrontEnd, TheEmbeddedPagesRenderInBothWindowsUnderThePolicy) {
  auto started = ChromiumHost::start();
  ASSERT_TRUE(started) << started.error().full();
  auto host = *started;
  Context ctx;
  ctx.assets = assets::embedded_assets();
  ctx.config.csp = "default-src 'self'; script-src 'self'; object-src 'none'; img-src 'self' data:";
  for (std::string label : {"main", "overlay"}) {
    WindowDefinition w;
    w.label = label;
    w.url = "index.html";
    ctx.config.windows.push_back(w);
  }
  auto built = Builder().build(std::move(ctx), host);
  ASSERT_TRUE(built) << built.error().full();
  std::thread loop([&] { built->run({}); });
  auto rendered = [&](std::string_view view, std::string_view window) {
    for (int i = 0; i < 500; ++i) {
      auto r = host->evaluate(view, "document.body.dataset.window || ''").get();
      if (r && r->is_string() && r->as_string() == window) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(rendered("main", "main"));
  EXPECT_TRUE(rendered("overlay", "overlay")) << "the page read its window's label from the framework";
  auto root = host->evaluate("overlay", "document.getElementById('root').childElementCount").get();
  ASSERT_TRUE(root) << root.error().full();
  EXPECT_GT(root->to_f64(), 0) << "the bundle ran under the policy and rendered";
  built->handle().exit(0);
  loop.join();
}

}  // namespace
}  // namespace morvane::framework::chromium
