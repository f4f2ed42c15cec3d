// The application frame on the simulated desktop: what setup builds and shows, the web app's
// address and the links that leave it, the main window's close, the tray, deep links and the
// single-instance hand-over.

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/log.hpp"
#include "commands/commands.hpp"
#include "core/controller.hpp"
#include "frame.hpp"
#include "temp_dir.hpp"
#include "platform/sim/single_instance.hpp"
#include "shell/bridge.hpp"
#include "platform/sim/url_schemes.hpp"
#include "shell/deep_links.hpp"
#include "shell/microphone.hpp"
#include "shell/tray.hpp"

namespace morvane::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::TempDir;

// Keeps the order in which the host recorded the events and drops their payloads, so an
// ElementsAre on the result checks the sequence as well as the set of names.
std::vector<std::string> event_names(const framework::SimWindowHost& host, std::string_view view) {
  std::vector<std::string> names;
  for (const auto& e : host.events(view)) names.push_back(e.name);
  return names;
}

TEST(WebAppUrl, TakesASecureOrLocalOverrideAndOtherwiseTheBuiltInAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string url;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "https://app.morvane.ai", "https://app.morvane.ai"},
      {"https with a path and blanks", "  https://clinic.example/app \t", "https://clinic.example/app",
       "https://clinic.example"},
      {"capital host, default port", "https://Clinic.Example:443/x", "https://Clinic.Example:443/x",
       "https://clinic.example"},
      {"http localhost", "http://localhost:5173", "http://localhost:5173", "http://localhost:5173"},
      {"http 127.0.0.1", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http [::1]", "http://[::1]:3000", "http://[::1]:3000", "http://[::1]:3000"},
      {"http *.localhost", "http://web.localhost:81", "http://web.localhost:81", "http://web.localhost:81"},
      {"http on another host", "http://clinic.example", "https://app.morvane.ai", "https://app.morvane.ai"},
      {"http on a look-alike host", "http://evillocalhost", "https://app.morvane.ai", "https://app.morvane.ai"},
      {"http on another loopback address", "http://127.0.0.2", "https://app.morvane.ai", "https://app.morvane.ai"},
      {"another scheme", "file:///etc/passwd", "https://app.morvane.ai", "https://app.morvane.ai"},
      {"javascript", "javascript:alert(1)", "https://app.morvane.ai", "https://app.morvane.ai"},
      {"does not parse", "https://", "https://app.morvane.ai", "https://app.morvane.ai"},
      {"empty", "", "https://app.morvane.ai", "https://app.morvane.ai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture per row, opened before the call, so that a line logged for one override is not
    // counted against the next.
    log::Capture capture;
    auto url = choose_web_app_url(c.value);
    EXPECT_EQ(url.text(), c.url);
    EXPECT_EQ(url.origin(), c.origin);
    EXPECT_THAT(capture.texts(), IsEmpty()) << "a refused override is dropped silently";
  }
}

// The base address carries a path, a query and a fragment, and none of them survives: the page is
// built from the origin alone. The index picks the tab, and 3, one past the last tab, yields no
// address instead of a default tab.
TEST(WebAppUrl, SettingsPagesLieOnTheOriginWhateverThePath) {
  auto app = choose_web_app_url("https://clinic.example/app?x=1#top");
  EXPECT_EQ(settings_page_url(app, 0).value(), "https://clinic.example/dashboard/settings?tab=desktop-dictation");
  EXPECT_EQ(settings_page_url(app, 1).value(), "https://clinic.example/dashboard/settings?tab=desktop-journal");
  EXPECT_EQ(settings_page_url(app, 2).value(), "https://clinic.example/dashboard/settings?tab=desktop-app");
  EXPECT_FALSE(settings_page_url(app, 3));
}

TEST(ExternalUrl, OnlyWellFormedHttpLinksReachTheShellWhole) {
  struct Case {
    const char* name;
    std::string url;
    // "*" stands for a refusal whose wording is left open; other text must match the message
    // exactly.
    std::string error;  // empty: opened
  };
  const std::vector<Case> cases = {
      {"https", "https://example.org/", ""},
      {"http", "http://example.org/a", ""},
      {"ampersand and an encoded space", "https://example.org/q?a=1&b=2%20x", ""},
      {"capital scheme", "HTTPS://example.org/", "only http(s) URLs can be opened"},
      {"mailto", "mailto:someone@example.org", "only http(s) URLs can be opened"},
      {"file", "file:///c:/windows/system32/calc.exe", "only http(s) URLs can be opened"},
      {"a command after a blank", "https://example.org/ & calc.exe", "*"},
      {"a line break", "https://example.org/\r\ncalc", "*"},
      {"no host", "https:///etc/passwd", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell for each row, so that opened_urls holds what this one call handed over and
    // nothing from earlier rows.
    platform::sim::SimShell shell;
    auto st = commands::open_external_url(&shell, c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      // The shell must get the very string that came in: "&" and "%20" are neither escaped again
      // nor decoded.
      EXPECT_THAT(shell.opened_urls(), ElementsAre(c.url));
    } else {
      ASSERT_FALSE(st);
      if (c.error != "*") {
        EXPECT_EQ(st.error().message(), c.error);
      }
      // An error result alone is not enough: the link must not have reached the shell before the
      // refusal.
      EXPECT_THAT(shell.opened_urls(), IsEmpty());
    }
  }
  // Here the link is fine and the shell itself fails; its error text has to come back to the
  // caller unchanged.
  platform::sim::SimShell refusing;
  refusing.fail_open_url(true);
  auto st = commands::open_external_url(&refusing, "https://example.org/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), platform::sim::SimShell::start_failed_text);
}

// The three window requests share one shell and one capture, so the lists below account for all of
// them: the page of the same origin leaves no trace, the foreign link is opened outside, and the
// mailto link is denied and leaves only a warning.
TEST(WebAppView, NewWindowsAndTheMicrophoneFollowTheWebAppOrigin) {
  const std::string origin = "https://app.morvane.ai";
  platform::sim::SimShell shell;
  log::Capture capture;
  EXPECT_EQ(decide_new_window(shell, origin, "https://app.morvane.ai/notes/2"), framework::NewWindowDecision::allow);
  EXPECT_EQ(decide_new_window(shell, origin, "https://example.org/guide?a=1&b=2"),
            framework::NewWindowDecision::deny);
  // Denied like any foreign address, but the attempt to open it outside fails on the scheme. The
  // failure is logged and does not change the decision.
  EXPECT_EQ(decide_new_window(shell, origin, "mailto:team@example.org"), framework::NewWindowDecision::deny);
  EXPECT_THAT(shell.opened_urls(), ElementsAre("https://example.org/guide?a=1&b=2"));
  EXPECT_THAT(capture.texts("morvane_deradez_desktop::shell"),
              ElementsAre("opening an external link failed: only http(s) URLs can be opened"));

  using K = framework::PermissionKind;
  using D = framework::PermissionDecision;
  EXPECT_EQ(decide_permission(origin, "https://app.morvane.ai", K::microphone), D::allow);
  // The requesting address is reduced to its origin before the comparison, so a path makes no
  // difference.
  EXPECT_EQ(decide_permission(origin, "https://app.morvane.ai/page", K::microphone), D::allow);
  EXPECT_EQ(decide_permission(origin, "https://frame.example", K::microphone), D::ask);
  // This host begins with the full text of the origin, so a comparison by prefix would wrongly
  // allow it.
  EXPECT_EQ(decide_permission(origin, "https://app.morvane.ai.evil.example", K::microphone), D::ask);
  // The matching origin is not enough; the grant covers the microphone alone, and other requests
  // end in ask, not in a denial.
  EXPECT_EQ(decide_permission(origin, "https://app.morvane.ai", K::camera), D::ask);
}

// The monitor is given in physical pixels and the result is in logical ones, so origin and size
// are both divided by the scale before the overlay, 360 by 64, is placed.
TEST(Overlay, IsCentredOnItsMonitor120AboveTheBottomInLogicalPixels) {
  struct Case {
    framework::Monitor monitor;
    framework::LogicalPosition at;
  };
  // Second row: 1920x1080 at 1.5 is 1280x720 logical, so x = (1280 - 360) / 2 = 460 and y = 720 -
  // 64 - 120 = 536. Third row: a monitor to the left has a negative origin, which is added to the
  // centred offset: -1920 + 780 = -1140.
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1080, 1.0}, {780, 896}},
      {{0, 0, 1920, 1080, 1.5}, {460, 536}},
      {{-1920, 0, 1920, 1080, 1.0}, {-1140, 896}},
      {{1920, 0, 2880, 1620, 1.5}, {2060, 896}},  // the right-hand monitor of two
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_position(c.monitor), c.at) << c.monitor.x << " " << c.monitor.scale_factor;
}

// The argument is compared whole and with its case, at any position: even the first entry counts,
// so the list is not assumed to begin with the program's name.
TEST(StartedHidden, OnlyTheExactArgumentCounts) {
  EXPECT_TRUE(started_hidden({"morvane", "--hidden"}));
  EXPECT_TRUE(started_hidden({"--hidden"}));
  EXPECT_FALSE(started_hidden({"morvane"}));
  EXPECT_FALSE(started_hidden({"morvane", "--Hidden"}));
  EXPECT_FALSE(started_hidden({"morvane", "--hidden=1"}));
  EXPECT_FALSE(started_hidden({"morvane", "-hidden"}));
}

// The payload may be a JSON array or a string holding the text of one; blanks around that text are
// accepted, anything else after it is not. Every element must be a string that parses as an
// absolute URL. An empty list passes, and so does a URL of another scheme, because the scheme is
// not checked here.
TEST(DeepLinks, OnlyAWellFormedPayloadBringsTheWindowForward) {
  const std::vector<std::pair<json::Value, bool>> cases = {
      {json::Value("[]"), true},
      {json::Value(" [\"morvane-dictate://open?x=1\", \"https://example.org/\"]\n"), true},
      {json::Value(json::Array{json::Value("morvane-dictate://open")}), true},
      {json::Value("\"morvane-dictate://open\""), false},
      {json::Value("[1]"), false},
      {json::Value("[\"not a url\"]"), false},
      {json::Value("[\"relative/path\"]"), false},
      {json::Value("[] x"), false},
      {json::Value("{"), false},
      {json::Value(3), false},
  };
  for (const auto& [payload, ok] : cases) EXPECT_EQ(is_deep_link_payload(payload), ok) << json::to_compact(payload);
}

// The members outlive a Frame declared in a test body, whose destructor stops and joins the loop.
// The directory is therefore still there while the application shuts down, and the host can still
// be read after the frame has stopped.
struct FrameTest : ::testing::Test {
  TempDir home;
  std::shared_ptr<framework::SimWindowHost> host = std::make_shared<framework::SimWindowHost>();
};

TEST_F(FrameTest, SetupBuildsBothWindowsPlacesTheOverlayAndShowsTheMainWindow) {
  // Has to come before start(), because setup computes the overlay's position from the monitor.
  host->set_monitor({1920, 0, 2880, 1620, 1.5});
  testing::Frame frame(host, home.path, {"morvane"}, {{"MORVANE_APP_URL", "http://127.0.0.1:4111/start"}});
  ASSERT_TRUE(frame.start());
  auto main = host->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->def.title, "Morvane");
  EXPECT_EQ(main->def.width, 1280);
  EXPECT_EQ(main->def.height, 860);
  EXPECT_EQ(main->def.min_width, 1024);
  EXPECT_EQ(main->def.min_height, 700);
  // def holds what the window was created with, and the field of the same name on the window
  // itself holds its present state; the two differ here on purpose.
  EXPECT_FALSE(main->def.visible) << "created hidden, then shown";
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->maximized);
  EXPECT_TRUE(main->focused);
  EXPECT_THAT(main->webviews, ElementsAre("main", "morvane"));
  EXPECT_EQ(host->webview("main")->url, "index.html");
  EXPECT_EQ(host->webview("morvane")->url, "http://127.0.0.1:4111/start");
  EXPECT_FALSE(host->webview("main")->size) << "the local view follows the window by itself";
  // Unlike the local view, this one carries an explicit size, equal to the window's, which has to
  // be updated whenever the window changes.
  EXPECT_EQ(host->webview("morvane")->size, (framework::LogicalSize{1280, 860}));
  EXPECT_TRUE(host->webview("morvane")->focused);
  EXPECT_FALSE(host->webview("main")->focused);

  auto overlay = host->window("overlay");
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(overlay->visible);
  EXPECT_TRUE(overlay->ignore_cursor);
  // 1920/1.5 + (2880/1.5 - 360)/2 and 1620/1.5 - 64 - 120.
  EXPECT_EQ(overlay->position, (framework::LogicalPosition{1280 + 780, 896}));

  // The initial status reaches the pages: authentication first, then the permissions.
  auto names = event_names(*host, "main");
  // The list is exact, so an additional event to the local page during setup would fail here too.
  EXPECT_THAT(names, ElementsAre("auth://status", "permissions://status"));
  EXPECT_EQ(json::to_compact(host->events("morvane").back().payload),
            R"({"microphone":true,"accessibility":true,"inputMonitoring":true})");
  // The code starts at -1, so 0 shows that the loop really returned from run.
  EXPECT_EQ(frame.stop(), 0);
}

// The address has a path, but the grant, the access check and the bridge script all work with the
// bare origin derived from it.
TEST_F(FrameTest, SetupGrantsTheWebAppsOriginAndGivesItsViewTheBridge) {
  testing::Frame frame(host, home.path, {"morvane", "--hidden"}, {{"MORVANE_APP_URL", "http://127.0.0.1:4113/start"}});
  ASSERT_TRUE(frame.start());
  auto granted = frame.handle().try_state<GrantedOrigins>();
  ASSERT_TRUE(granted);
  EXPECT_TRUE(granted->contains("http://127.0.0.1:4113"));
  // The same object that the frame's invoke gate consults, so the origin granted during setup
  // takes effect for real command calls as well.
  auto access = frame.handle().try_state<framework::acl::AccessControl>();
  ASSERT_TRUE(access);
  EXPECT_EQ(access->check("ehr_transfer", {"main", "morvane", "http://127.0.0.1:4113/notes"}), std::nullopt);
  // Differs from the allowed address only in its port, which is part of the origin.
  EXPECT_EQ(access->check("ehr_transfer", {"main", "morvane", "http://127.0.0.1:4114/notes"}),
            "Command ehr_transfer not allowed by ACL");
  auto script = host->webview("morvane")->def.initialization_script;
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, bridge_script("http://127.0.0.1:4113"));
  EXPECT_FALSE(host->webview("main")->def.initialization_script) << "the local page has no bridge";
}

TEST_F(FrameTest, EveryStartRegistersTheSchemeForTheExecutableThatRanAndAFailureIsSilent) {
  // Shared by all three starts, as a user's registrations outlast a single run, while the window
  // host and the home directory are new each time.
  auto schemes = std::make_shared<platform::sim::SimUrlSchemes>("C:\\Program Files\\Morvane\\Morvane.exe");
  auto start_once = [&](const std::shared_ptr<framework::SimWindowHost>& h) {
    TempDir run_home;
    testing::Frame frame(h, run_home.path, {"morvane", "--hidden"});
    // Must be replaced before start(), which copies the platform into the setup callback; a later
    // change would not reach setup.
    frame.desktop.platform.url_schemes = schemes;
    log::Capture capture;
    EXPECT_TRUE(frame.start());
    EXPECT_TRUE(h->window("main")) << "setup went on";
    auto texts = capture.texts();
    // Only lines that mention the scheme are ruled out; other log output of a start is none of
    // this test's concern.
    EXPECT_FALSE(std::ranges::any_of(texts, [](const std::string& t) { return t.find("scheme") != std::string::npos; }));
    EXPECT_EQ(frame.stop(), 0);
  };
  start_once(host);
  auto r = schemes->registration(manifest::deep_link_scheme).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description, "URL:morvane-dictate protocol");
  EXPECT_EQ(r->icon, "C:\\Program Files\\Morvane\\Morvane.exe,0");
  // Both parts are quoted: the path contains a blank, and the link put in place of %1 has to
  // arrive as one argument.
  EXPECT_EQ(r->command, "\"C:\\Program Files\\Morvane\\Morvane.exe\" \"%1\"");

  // Moved: the next start points the scheme at the new place.
  schemes->set_exe_path("D:\\Apps\\Morvane.exe");
  start_once(std::make_shared<framework::SimWindowHost>());
  EXPECT_EQ(schemes->registration(manifest::deep_link_scheme).value()->command, "\"D:\\Apps\\Morvane.exe\" \"%1\"");

  // The user's classes cannot be written: the program starts all the same, without a word.
  schemes->set_failure("Access is denied.");
  start_once(std::make_shared<framework::SimWindowHost>());
  // The failed write leaves the earlier registration as it was, neither removed nor half changed.
  EXPECT_EQ(schemes->registration(manifest::deep_link_scheme).value()->command, "\"D:\\Apps\\Morvane.exe\" \"%1\"");
}

TEST_F(FrameTest, StartedHiddenShowsNothingAndTheFirstShowMaximisesOnce) {
  testing::Frame frame(host, home.path, {"morvane", "--hidden"});
  ASSERT_TRUE(frame.start());
  EXPECT_FALSE(host->window("main")->visible);
  EXPECT_FALSE(host->window("overlay")->visible);
  // The icon is there even though no window is, so a hidden start can still be opened by the user.
  EXPECT_TRUE(frame.tray->has(tray_id));

  frame.on_main([&] { show_main_window(frame.handle()); });
  EXPECT_TRUE(host->window("main")->visible);
  EXPECT_TRUE(host->window("main")->maximized);
  auto calls = host->calls();
  // The baseline is taken after the first show, so the comparison below fails if the second show
  // adds another maximise.
  auto maximises = std::ranges::count(calls, std::string("maximize main"));
  frame.on_main([&] { show_main_window(frame.handle()); });
  EXPECT_EQ(std::ranges::count(host->calls(), std::string("maximize main")), maximises)
      << "only the first show of the run maximises";
}

TEST_F(FrameTest, TheWebAppViewFollowsTheMainWindowsSizeAndScale) {
  testing::Frame frame(host, home.path, {"morvane", "--hidden"});
  ASSERT_TRUE(frame.start());
  EXPECT_FALSE(host->webview("morvane")->focused) << "nothing is shown or focused when started hidden";
  host->user_resize("main", {1100, 750});
  // An empty pass works as a barrier: on_main returns once the loop has reached it, and by then
  // the resize queued ahead has been handled. Without it the size could be read too early.
  frame.on_main([] {});
  EXPECT_EQ(host->webview("morvane")->size, (framework::LogicalSize{1100, 750}));
  EXPECT_EQ(host->webview("morvane")->position, (framework::LogicalPosition{0, 0}));
  // On a display of another scale the window's logical size changes, and the view follows.
  host->rescale("main", {1280, 853.5});
  frame.on_main([] {});
  EXPECT_EQ(host->webview("morvane")->size, (framework::LogicalSize{1280, 853.5}));
  // The overlay's size is not the main window's business.
  host->user_resize("overlay", {400, 80});
  frame.on_main([] {});
  EXPECT_EQ(host->webview("morvane")->size, (framework::LogicalSize{1280, 853.5}));
  // An inner size the desktop cannot tell leaves the view as it is until the next change.
  host->fail("inner_size", "no size");
  host->user_resize("main", {1024, 700});
  frame.on_main([] {});
  EXPECT_EQ(host->webview("morvane")->size, (framework::LogicalSize{1280, 853.5}));

  // Showing the window focuses the web app even when the window's own focus fails.
  host->fail("set_focus", "refused");
  frame.on_main([&] { show_main_window(frame.handle()); });
  EXPECT_TRUE(host->window("main")->visible);
  EXPECT_TRUE(host->webview("morvane")->focused);
}

// Three situations in turn: the handler is installed, the host refuses one of the two steps, and
// the view no longer exists. In the failing ones the application carries on with a warning, and
// requests are answered with ask.
TEST_F(FrameTest, SetupInstallsTheMicrophoneHandlerOnTheWebAppViewOrWarnsWhyNot) {
  using K = framework::PermissionKind;
  using D = framework::PermissionDecision;
  {
    testing::Frame frame(host, home.path, {"morvane", "--hidden"}, {{"MORVANE_APP_URL", "https://clinic.example/app"}});
    ASSERT_TRUE(frame.start());
    frame.on_main([] {});  // the installation was posted behind setup
    EXPECT_EQ(host->page_asks_permission("morvane", "https://clinic.example", K::microphone), D::allow);
    EXPECT_EQ(host->page_asks_permission("morvane", "https://frame.example", K::microphone), D::ask);
    EXPECT_EQ(host->page_asks_permission("morvane", "https://clinic.example", K::camera), D::ask);
    EXPECT_EQ(host->page_asks_permission("main", "https://clinic.example", K::microphone), D::ask)
        << "only the web-app view has the handler";
  }
  struct Case {
    const char* failure;
    std::string warning;
  };
  // The name selects the host call that fails. The first warning has a fixed text of its own,
  // while the second ends with the error injected below.
  const std::vector<Case> cases = {
      {"native_webview", "microphone permission: no CoreWebView2"},
      {"set_permission_handler", "microphone permission handler: E_ACCESSDENIED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    auto h = std::make_shared<framework::SimWindowHost>();
    h->fail(c.failure, "E_ACCESSDENIED");
    TempDir run_home;
    // Opened before start(), because the warning is logged while start() waits for the loop to
    // work through setup's queue.
    log::Capture capture;
    testing::Frame frame(h, run_home.path, {"morvane", "--hidden"});
    ASSERT_TRUE(frame.start()) << "setup goes on";
    frame.on_main([] {});
    EXPECT_TRUE(capture.contains(c.warning)) << ::testing::PrintToString(capture.texts());
    EXPECT_THAT(capture.texts("morvane_deradez_desktop::shell"), ::testing::Contains(c.warning));
    EXPECT_EQ(h->page_asks_permission("morvane", "https://app.morvane.ai", K::microphone), D::ask);
  }

  // The view is gone before the installation runs: the framework's error says so.
  auto gone = std::make_shared<framework::SimWindowHost>();
  TempDir gone_home;
  testing::Frame frame(gone, gone_home.path, {"morvane", "--hidden"});
  ASSERT_TRUE(frame.start());
  // Opened only after a successful start, so that the exact list below holds nothing but the
  // warning of the direct call.
  log::Capture capture;
  // The web-app view goes with its window, so the lookup by label in the next call finds nothing.
  gone->destroy("main");
  frame.on_main([&] { install_microphone_permission(frame.handle(), "https://app.morvane.ai"); });
  EXPECT_THAT(capture.texts("morvane_deradez_desktop::shell"),
              ElementsAre("microphone permission: web view not found: morvane"));
}

TEST_F(FrameTest, ClosingTheMainWindowHidesItAndKeepsItsPages) {
  // Started without "--hidden", so the window is visible at first and the check that it got hidden
  // means something.
  testing::Frame frame(host, home.path);
  ASSERT_TRUE(frame.start());
  log::Capture capture;
  host->user_close("main");
  frame.on_main([] {});
  auto main = host->window("main");
  ASSERT_TRUE(main) << "the window is not destroyed";
  EXPECT_FALSE(main->visible);
  EXPECT_THAT(main->webviews, ElementsAre("main", "morvane"));
  EXPECT_FALSE(capture.contains("window destroyed: main"));
  // The overlay's close is not the main window's business.
  host->user_close("overlay");
  frame.on_main([] {});
  EXPECT_TRUE(host->window("overlay"));
  EXPECT_FALSE(host->window("main")->visible);
}

TEST_F(FrameTest, TheWebAppViewOpensForeignLinksInTheBrowser) {
  testing::Frame frame(host, home.path, {"morvane"}, {{"MORVANE_APP_URL", "http://localhost:4112"}});
  ASSERT_TRUE(frame.start());
  // An allowed window must not go to the browser as well; the single entry in the list of opened
  // links below confirms it.
  EXPECT_EQ(host->page_opens_window("morvane", "http://localhost:4112/popup"), framework::NewWindowDecision::allow);
  EXPECT_EQ(host->page_opens_window("morvane", "https://example.org/x?a=1&b=2"), framework::NewWindowDecision::deny);
  EXPECT_THAT(frame.shell->opened_urls(), ElementsAre("https://example.org/x?a=1&b=2"));
  EXPECT_TRUE(frame.on_main([&] { return reload_web_app_view(frame.handle()); }));
  EXPECT_EQ(host->webview("morvane")->reloads, 1);
}

TEST_F(FrameTest, TheTrayMenuOpensPagesPausesAndQuits) {
  testing::Frame frame(host, home.path, {"morvane", "--hidden"}, {{"MORVANE_APP_URL", "https://clinic.example/app"}});
  ASSERT_TRUE(frame.start());
  auto icon = frame.tray->icon(tray_id);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->tooltip, "Morvane");
  EXPECT_TRUE(icon->menu_on_left_click);
  EXPECT_GT(icon->icon.width, 0u);
  // The order matters beyond looks: the pause item is read by its index, 4, further down.
  EXPECT_THAT(frame.tray->menu_texts(tray_id), ElementsAre("Öppna Morvane", "Diktering", "Journalöverföring",
                                                           "Inställningar", "Pausa diktering", "Avsluta"));

  ASSERT_TRUE(frame.tray->choose(tray_id, "open_settings"));
  // A tray choice is carried out on the loop's thread, so its effect is polled for instead of read
  // at once.
  ASSERT_TRUE(testing::eventually([&] {
    return host->webview("morvane")->url == "https://clinic.example/dashboard/settings?tab=desktop-app";
  }));
  // The frame started hidden, so the item must also have shown the window. This is read without
  // waiting and so relies on the window being shown by the time the address has changed.
  EXPECT_TRUE(host->window("main")->visible);

  ASSERT_TRUE(frame.tray->choose(tray_id, "open_dictation"));
  ASSERT_TRUE(testing::eventually([&] {
    return host->webview("morvane")->url == "https://clinic.example/dashboard/settings?tab=desktop-dictation";
  }));

  auto controller = frame.handle().try_state<core::DictationController>();
  ASSERT_TRUE(controller);
  ASSERT_TRUE(frame.tray->choose(tray_id, "toggle_pause"));
  ASSERT_TRUE(testing::eventually([&] { return frame.tray->menu_texts(tray_id)[4] == "Återuppta diktering"; }));
  // Read right after the label changed, so the flag has to be set no later than the menu text that
  // announces it.
  EXPECT_TRUE(controller->paused.load());
  ASSERT_TRUE(frame.tray->choose(tray_id, "toggle_pause"));
  ASSERT_TRUE(testing::eventually([&] { return frame.tray->menu_texts(tray_id)[4] == "Pausa diktering"; }));

  // Hides the window again; otherwise the next choice would find it visible already and prove
  // nothing.
  host->user_close("main");
  ASSERT_TRUE(frame.tray->choose(tray_id, "open_morvane"));
  ASSERT_TRUE(testing::eventually([&] { return host->window("main")->visible; }));

  log::Capture capture;
  ASSERT_TRUE(frame.tray->choose(tray_id, "quit"));
  // Joined directly, not through stop(), which would request the exit itself and so cover up a
  // quit item that does nothing.
  frame.loop.join();
  EXPECT_EQ(frame.code, 0);
  EXPECT_TRUE(capture.contains("exit requested (code: Some(0))"));
}

TEST_F(FrameTest, ADeepLinkShowsTheMainWindowAndAMalformedOneDoesNothing) {
  testing::Frame frame(host, home.path, {"morvane", "--hidden"});
  ASSERT_TRUE(frame.start());
  frame.on_main([&] { (void)frame.handle().emit(deep_link_event, json::Value("[1]")); });
  // Listeners run on the loop behind the emit, so one more pass is needed before checking that
  // nothing happened; otherwise the check could pass simply by being early.
  frame.on_main([] {});
  EXPECT_FALSE(host->window("main")->visible);
  frame.on_main([&] { (void)frame.handle().emit(deep_link_event, json::Value("[\"morvane-dictate://x?y\"]")); });
  ASSERT_TRUE(testing::eventually([&] { return host->window("main")->visible; }));
}

// The link wins over "--hidden": the window comes forward all the same. "other:thing" looks like a
// URL but has a foreign scheme, so it is left out of the announcement.
TEST_F(FrameTest, ALinkAmongTheFirstStartsOwnArgumentsIsAnnouncedAsALaterStartsIs) {
  testing::Frame frame(host, home.path, {"morvane", "--hidden", "morvane-dictate://open?note=1", "other:thing"});
  ASSERT_TRUE(frame.start());
  ASSERT_TRUE(testing::eventually([&] { return host->window("main")->visible; })) << "the link brought the window forward";
  std::vector<std::string> links;
  for (const auto& e : host->events("main"))
    if (e.name == deep_link_event) links.push_back(e.payload.is_string() ? e.payload.as_string() : json::to_compact(e.payload));
  EXPECT_THAT(links, ElementsAre(R"(["morvane-dictate://open?note=1"])")) << "only links of the application's scheme";

  // Without a link the hidden start stays hidden and nothing is announced.
  auto quiet = std::make_shared<framework::SimWindowHost>();
  TempDir quiet_home;
  testing::Frame plain(quiet, quiet_home.path, {"morvane", "--hidden"});
  ASSERT_TRUE(plain.start());
  // Gives a wrongly queued announcement the chance to run before its absence is checked.
  plain.on_main([] {});
  EXPECT_FALSE(quiet->window("main")->visible);
  for (const auto& e : quiet->events("main")) EXPECT_NE(e.name, deep_link_event);
}

TEST_F(FrameTest, ASecondStartHandsOverItsLinkAndEndsWithZero) {
  // Both frames join this one session, which is what makes the second a later start of the same
  // program; each is given it before its own start().
  auto session = std::make_shared<platform::sim::SimSession>();
  testing::Frame first(host, home.path, {"morvane", "--hidden"});
  first.desktop.platform.single_instance = std::make_shared<platform::sim::SimSingleInstance>(session);
  ASSERT_TRUE(first.start());
  // The listener fills the list on the loop's thread while the test reads it from its own, hence
  // the lock on both sides.
  std::mutex mu;
  std::vector<std::string> links;
  first.handle().listen(std::string(deep_link_event), [&](const json::Value& payload) {
    std::lock_guard lock(mu);
    links.push_back(payload.is_string() ? payload.as_string() : json::to_compact(payload));
  });
  // Makes sure that the window showing later is the result of the hand-over and not of the first
  // start.
  EXPECT_FALSE(host->window("main")->visible);

  TempDir other_home;
  auto other_host = std::make_shared<framework::SimWindowHost>();
  // The link holds a quote, a semicolon and blanks, to show that it travels as one value and is
  // not split or interpreted on the way.
  testing::Frame second(other_host, other_home.path,
                        {"morvane", "--hidden", "morvane-dictate://open?note=1&x=\"; rm -rf /", "--evil=$(id)"});
  second.desktop.platform.single_instance = std::make_shared<platform::sim::SimSingleInstance>(session);
  ASSERT_TRUE(second.start());
  // The second instance leaves its loop unasked, and start() does not wait for it, so the code may
  // only be read after the join.
  second.loop.join();
  EXPECT_EQ(second.code, 0);
  EXPECT_FALSE(other_host->window("main")) << "the second start never sets up";
  EXPECT_FALSE(second.tray->has(tray_id));

  ASSERT_TRUE(testing::eventually([&] { return host->window("main")->visible; }));
  // In-process listeners run on the loop after the emit that reached them.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return !links.empty();
  }));
  std::lock_guard lock(mu);
  // One announcement with one link: the program name, "--hidden" and the other option are filtered
  // out. The link is unchanged, and the backslash before its quote comes from the JSON text around
  // it.
  EXPECT_THAT(links, ElementsAre(R"(["morvane-dictate://open?note=1&x=\"; rm -rf /"])"));
}

}  // namespace
}  // namespace morvane::shell
