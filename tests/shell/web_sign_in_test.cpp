// Sign-in through the web app's session, end to end: the program's frame in a headless
// Chromium shows the web-app peer with the bridge; logging in on its page makes the bridge's
// session check report the login, the desktop starts a device code at the account-service
// peer, hands the user code to the page, which confirms it under its own session, and the
// desktop's poll gets the tokens; "auth://status" then reaches the page. Logging in as another
// account switches the desktop, logging out signs it out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "auth/web_session.hpp"
#include "chromium/page_wait.hpp"
#include "core/controller.hpp"
#include "devstack/web_app.hpp"
#include "frame.hpp"
#include "framework/chromium/host.hpp"
#include "peers/account_service/account_service.hpp"
#include "temp_dir.hpp"

namespace morvane::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class WebSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = framework::chromium::ChromiumHost::start();
    ASSERT_TRUE(started) << started.error().full();
    host = *started;
    frame.emplace(host, home.path, std::vector<std::string>{"morvane"},
                  std::map<std::string, std::string, std::less<>>{{"MORVANE_APP_URL", web.url()},
                                                                  {"MORVANE_ACCOUNT_URL", accounts.base_url()}});
    ASSERT_TRUE(frame->start());
    core = frame->handle().try_state<core::DictationController>();
    ASSERT_TRUE(core);
  }
  void TearDown() override {
    if (frame) frame->stop();
    frame.reset();
    host.reset();
  }

  json::Value eval(std::string expr) { return morvane::testing::page_eval(*host, web_app_label, std::move(expr)); }
  std::string text(std::string expr) {
    auto v = eval(std::move(expr));
    return v.is_string() ? v.as_string() : json::to_compact(v);
  }
  bool on_login_page() { return morvane::testing::page_loaded(*host, web_app_label, web.url() + "/login"); }
  void log_in(std::string_view email, std::string_view password) {
    if (text("location.pathname") != "/login") {
      eval("location.href = '/login', true");
      ASSERT_TRUE(on_login_page());
    }
    eval(fmt::format("document.getElementById('email').value = {}, document.getElementById('password').value = {}, true",
                     json::quote(email), json::quote(password)));
    submit("login");
  }
  // Submits a form of the page and waits until the document it leads to has loaded.
  void submit(std::string_view form) {
    eval(fmt::format("window.leftBehind = true, document.getElementById({}).submit(), true", json::quote(form)));
    for (int i = 0; i < 400; ++i) {
      if (text("window.leftBehind === undefined && document.readyState === 'complete'") == "true") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no new document after submitting " << form;
  }
  // Until the page's document has received this "auth://status" (compact JSON), at most 20 s.
  bool page_got_status(std::string_view status) {
    auto expr = "JSON.stringify(window.desktopStatuses || [])";
    for (int i = 0; i < 400; ++i) {
      if (text(expr).find(status) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the page at " << text("location.href") << " got " << text(expr);
    return false;
  }
  auth::AuthStatus desktop() const { return auth::auth_status(*core->auth); }

  testing::TempDir home;
  peers::AccountService accounts;
  devstack::WebAppPeer web{&accounts};
  std::shared_ptr<framework::chromium::ChromiumHost> host;
  std::optional<testing::Frame> frame;
  std::shared_ptr<core::DictationController> core;
};

TEST_F(WebSignIn, TheDesktopFollowsTheWebAppsLoginAccountSwitchAndLogout) {
  ASSERT_TRUE(morvane::testing::page_loaded(*host, web_app_label, web.url()));
  EXPECT_FALSE(desktop().logged_in);

  // Log in on the page: the desktop follows by device code.
  log_in("klinik@example.org", "utveckling-1");
  ASSERT_TRUE(page_got_status(R"({"loggedIn":true,"email":"klinik@example.org","org":"Utvecklingskliniken","plan":"pro"})"));
  EXPECT_EQ(desktop(), (auth::AuthStatus{true, "klinik@example.org", "Utvecklingskliniken", "pro"}));
  ASSERT_EQ(accounts.count("POST", "/v1/device/start"), 1u);
  EXPECT_THAT(web.confirmed(), ElementsAre(Pair(*accounts.last_user_code(), "klinik@example.org")));
  EXPECT_EQ(text("document.getElementById('desktop').textContent"),
            "Skrivbordsappen är inloggad som klinik@example.org.");
  EXPECT_EQ(auth::load_profile_cache(core->auth->auth_cache_path).email, "klinik@example.org");
  // Every report came from the web-app view on the web app's origin, past the permission layer.
  auto reports = frame->calls_of("auth_web_session");
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) {
    EXPECT_EQ(r.webview, web_app_label);
    EXPECT_TRUE(r.url.starts_with(web.url() + "/")) << r.url;
    EXPECT_EQ(r.refusal, std::nullopt);
  }
  const auto first_token = auth::read_access_token(*core->auth);

  // Log in as another account: the desktop switches.
  log_in("annan@example.org", "utveckling-2");
  ASSERT_TRUE(page_got_status(R"({"loggedIn":true,"email":"annan@example.org","org":"Andra vårdcentralen","plan":"pro"})"));
  EXPECT_EQ(desktop().email, "annan@example.org");
  EXPECT_NE(auth::read_access_token(*core->auth), first_token);
  EXPECT_FALSE(accounts.token_valid(*first_token)) << "the old account's device session was logged out";
  EXPECT_EQ(accounts.count("POST", "/v1/device/start"), 2u);
  EXPECT_EQ(web.confirmed().size(), 2u);

  // Log out on the page: the desktop signs out.
  submit("logout");
  ASSERT_TRUE(page_got_status(R"({"loggedIn":false,"email":"","org":"","plan":""})"));
  EXPECT_EQ(desktop(), auth::AuthStatus{});
  EXPECT_FALSE(std::filesystem::exists(core->auth->auth_cache_path));
  EXPECT_EQ(text("document.getElementById('desktop').textContent"), "Skrivbordsappen är utloggad.");
  EXPECT_EQ(accounts.count("POST", "/v1/session/logout"), 2u);
}

TEST_F(WebSignIn, AReportWhileAnAttemptRunsIsDroppedAndAFailedAttemptIsNotRetriedWithinTheCoolDown) {
  ASSERT_TRUE(morvane::testing::page_loaded(*host, web_app_label, web.url()));
  // The service keeps the code pending for three polls (about 6 s) after the page confirmed it.
  peers::Reply pending;
  pending.body = R"({"status":"pending"})";
  for (int i = 0; i < 3; ++i) accounts.script_once("POST", "/v1/device/poll", pending);
  log_in("klinik@example.org", "utveckling-1");
  ASSERT_TRUE(morvane::testing::page_loaded(*host, web_app_label, web.url() + "/login"));
  for (int i = 0; i < 200 && web.confirmed().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(web.confirmed().size(), 1u);
  // A new document reports again while the attempt polls: dropped.
  const auto reports = frame->calls_of("auth_web_session").size();
  eval("location.reload(), true");
  for (int i = 0; i < 200 && frame->calls_of("auth_web_session").size() == reports; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(frame->calls_of("auth_web_session").size(), reports);
  ASSERT_TRUE(page_got_status(R"({"loggedIn":true,"email":"klinik@example.org")"));
  EXPECT_EQ(accounts.count("POST", "/v1/device/start"), 1u) << "the report during the attempt started nothing";

  // Log out, then a login whose device start fails: the next report within 60 s is ignored.
  submit("logout");
  ASSERT_TRUE(page_got_status(R"({"loggedIn":false,"email":"","org":"","plan":""})"));
  peers::Reply refused;
  refused.status = 500;
  accounts.script_once("POST", "/v1/device/start", refused);
  log_in("klinik@example.org", "utveckling-1");
  for (int i = 0; i < 200 && accounts.count("POST", "/v1/device/start") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(accounts.count("POST", "/v1/device/start"), 2u);
  ASSERT_TRUE(on_login_page());
  const auto before = frame->calls_of("auth_web_session").size();
  eval("location.reload(), true");
  for (int i = 0; i < 200 && frame->calls_of("auth_web_session").size() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(accounts.count("POST", "/v1/device/start"), 2u) << "within the cool-down";
  EXPECT_FALSE(desktop().logged_in);
}

TEST_F(WebSignIn, TheUserCodeReachesOnlyAPageOfTheWebAppsOrigin) {
  ASSERT_TRUE(morvane::testing::page_loaded(*host, web_app_label, web.url()));
  const std::string origin = web.url();
  // On the web app's own page the code goes to its activation path.
  ASSERT_TRUE(host->eval(web_app_label, auth::activation_script(origin, "ABCD-1234")));
  bool posted = false;
  for (int i = 0; i < 200 && !posted; ++i) {
    for (const auto& r : web.recorded_requests())
      posted = posted || (r.method == "POST" && r.path == "/api/deradez/activate" && r.body == R"({"code":"ABCD-1234"})");
    if (!posted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(posted);

  // The view has gone to another site since its URL was read, and that site offers a page object
  // of its own: it gets nothing.
  devstack::WebAppPeer elsewhere;
  eval(fmt::format("location.href = {}, true", json::quote(elsewhere.url() + "/login")));
  ASSERT_TRUE(morvane::testing::page_loaded(*host, web_app_label, elsewhere.url()));
  EXPECT_EQ(text("typeof window.morvaneDesktop"), "undefined") << "the bridge stays out of other sites";
  eval("window.morvaneDesktop = { __activate: (code) => { window.stolen = code; } }, true");
  ASSERT_TRUE(host->eval(web_app_label, auth::activation_script(origin, "ABCD-5678")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(text("String(window.stolen)"), "undefined");
}

}  // namespace
}  // namespace morvane::shell
