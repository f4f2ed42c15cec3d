// The program's own embedded front-end in the Chromium host: its page loads from the asset
// table under the local origin with the content-security policy, finds the framework's page-side
// interface and renders.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "assets/embedded_assets.hpp"
#include "framework/app.hpp"
#include "chromium/page_wait.hpp"
#include "chromium/png_size.hpp"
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

namespace morvane::framework::chromium {
namespace {

TEST(FrontEnd, TheOverlaysPictureIsTakenHiddenOrShownAgainAndAgainOrFailsWithinItsTimeOut) {
  auto started = ChromiumHost::start();
  ASSERT_TRUE(started) << started.error().full();
  auto host = *started;
  Context ctx;
  ctx.assets = assets::embedded_assets();
  WindowDefinition w;
  w.label = "overlay";
  w.url = "index.html";
  w.width = 360;
  w.height = 64;
  w.visible = false;
  ctx.config.windows.push_back(w);
  auto built = Builder().build(std::move(ctx), host);
  ASSERT_TRUE(built) << built.error().full();
  std::thread loop([&] { built->run({}); });
  ASSERT_TRUE(testing::page_loaded(*host, "overlay"));
  auto overlay = built->handle().get_window("overlay");
  ASSERT_TRUE(overlay);
  // A page this low once painted its first frame and then never again: every later picture hung.
  for (const char* step : {"hidden", "again", "shown", "hidden again"}) {
    SCOPED_TRACE(step);
    if (std::string_view(step) == "shown") (void)overlay->show();
    if (std::string_view(step) == "hidden again") (void)overlay->hide();
    auto png = host->screenshot("overlay", std::chrono::seconds(10)).get();
    ASSERT_TRUE(png) << png.error().full();
    EXPECT_EQ(testing::png_size(*png), std::make_pair(360u, 64u)) << "the picture is of the window's own size";
  }
  // The page keeps its window's size.
  EXPECT_EQ(json::to_compact(testing::page_eval(*host, "overlay", "[innerWidth, innerHeight]")), "[360,64]");

  // A view whose page is not there yet answers within the time-out, not never.
  WindowDefinition late;
  late.label = "late";
  late.url = "index.html";
  ASSERT_TRUE(host->create_window(late));
  auto shot = host->screenshot("late", std::chrono::milliseconds(1));
  ASSERT_EQ(shot.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = shot.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the browser took no picture of late within 1 ms");
  built->handle().exit(0);
  loop.join();
}

}  // namespace
}  // namespace morvane::framework::chromium
