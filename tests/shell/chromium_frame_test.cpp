// The application frame with its real window host: the hosted web app (the dev stack's web-app
// peer) in a headless Chromium, one browser for the whole binary's cases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "chromium/page_wait.hpp"
#include "devstack/web_app.hpp"
#include "frame.hpp"
#include "temp_dir.hpp"
#include "framework/chromium/host.hpp"
#include "shell/tray.hpp"

namespace morvane::shell {
namespace {

using ::testing::ElementsAre;

using Home = testing::TempDir;

class ChromiumFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = framework::chromium::ChromiumHost::start();
    ASSERT_TRUE(started) << started.error().full();
    host_ = *started;
    peer_ = std::make_unique<devstack::WebAppPeer>();
  }
  static void TearDownTestSuite() {
    peer_.reset();
    host_.reset();
  }

  json::Value eval(const std::string& expr) {
    auto f = host_->evaluate(web_app_label, expr);
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return json::Value("<timed out>");
    auto r = f.get();
    return r ? *r : json::Value("<error: " + r.error().full() + ">");
  }
  // Waits (at most 20 s) until the web-app view's page is `page` (its window.webAppPage).
  bool on_page(std::string_view page) {
    return testing::eventually([&] {
      auto v = eval("window.webAppPage || ''");
      return v.is_string() && v.as_string() == page;
    });
  }

  static inline std::shared_ptr<framework::chromium::ChromiumHost> host_;
  static inline std::unique_ptr<devstack::WebAppPeer> peer_;
};

TEST_F(ChromiumFrame, TheMainWindowShowsTheWebAppWhoseLinksFollowTheFrame) {
  Home home;
  // The one application of this browser: every case below acts on it in turn.
  testing::Frame frame(host_, home.path, {"morvane"}, {{"MORVANE_APP_URL", peer_->url()}});
  ASSERT_TRUE(frame.start());
  EXPECT_THAT(host_->webview_labels("main"), ElementsAre("main", "morvane"));
  ASSERT_TRUE(on_page("dashboard")) << eval("location.href").as_string();
  EXPECT_TRUE(*host_->is_visible("main"));
  EXPECT_FALSE(*host_->is_visible("overlay"));

  // The web app's own origin has the microphone without a prompt.
  EXPECT_TRUE(testing::eventually([&] {
    return eval("navigator.permissions.query({name: 'microphone'}).then((p) => p.state)") == json::Value("granted");
  })) << json::to_compact(eval("navigator.permissions.query({name: 'microphone'}).then((p) => p.state)"));
  EXPECT_NE(eval("navigator.permissions.query({name: 'camera'}).then((p) => p.state)"), json::Value("granted"));

  // The web app fills the window, and follows it; the local page under it follows by itself.
  EXPECT_EQ(json::to_compact(eval("[innerWidth, innerHeight]")), "[1280,860]");
  ASSERT_TRUE(frame.on_main([&] { return frame.handle().get_window("main")->set_size({1100, 750}); }));
  EXPECT_TRUE(testing::eventually([&] { return json::to_compact(eval("[innerWidth, innerHeight]")) == "[1100,750]"; }))
      << json::to_compact(eval("[innerWidth, innerHeight]"));
  EXPECT_TRUE(testing::eventually([&] {
    return json::to_compact(morvane::testing::page_eval(*host_, "main", "[innerWidth, innerHeight]")) == "[1100,750]";
  }));

  // A link to another site: the browser gets it, the view stays where it is.
  eval("document.getElementById('external').click(), true");
  ASSERT_TRUE(testing::eventually([&] { return !frame.shell->opened_urls().empty(); }));
  EXPECT_THAT(frame.shell->opened_urls(), ElementsAre(devstack::WebAppPeer::external_link));
  EXPECT_EQ(eval("window.webAppPage").as_string(), "dashboard");

  // A window of the web app's own origin keeps to the view's own new window; one of another
  // site goes to the browser. Decisions come in request order, so once the second one reached
  // the shell the first one was decided, and it never went there.
  eval("document.getElementById('popup').click(), true");
  eval("window.open('https://example.org/other'), true");
  ASSERT_TRUE(testing::eventually([&] { return frame.shell->opened_urls().size() >= 2; }));
  EXPECT_THAT(frame.shell->opened_urls(), ElementsAre(devstack::WebAppPeer::external_link, "https://example.org/other"));
  EXPECT_EQ(eval("window.webAppPage").as_string(), "dashboard");

  // The tray's settings item navigates the view to the settings page of its tab.
  ASSERT_TRUE(frame.tray->choose(tray_id, "open_journal"));
  ASSERT_TRUE(on_page("settings:desktop-journal"));
  EXPECT_EQ(*host_->url(web_app_label), peer_->url() + "/dashboard/settings?tab=desktop-journal");

  // Close hides; the page stays as it was.
  ASSERT_TRUE(frame.handle().get_window("main"));
  frame.on_main([&] { on_window_event(*frame.handle().get_window("main"), {"main", framework::WindowEventKind::close_requested}); });
  EXPECT_FALSE(*host_->is_visible("main"));
  EXPECT_EQ(eval("window.webAppPage").as_string(), "settings:desktop-journal");

  ASSERT_TRUE(frame.tray->choose(tray_id, "quit"));
  frame.loop.join();
  EXPECT_EQ(frame.code, 0);
}

}  // namespace
}  // namespace morvane::shell
