// The program itself follows the web app's session: the real executable, its own browser and
// bridge, a web app whose session check reports a login, and the account-service peer, which
// confirms the device at the first poll. The desktop then takes its account from the profile.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "child.hpp"
#include "devstack/web_app.hpp"
#include "peers/account_service/account_service.hpp"
#include "temp_dir.hpp"

namespace morvane::shell {
namespace {

using ::testing::HasSubstr;

peers::Reply reply(std::string body, std::string type = "application/json") {
  peers::Reply r;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

TEST(ProgramSignIn, ALoginTheWebAppReportsSignsTheProgramInByDeviceCode) {
  testing::TempDir home;
  peers::AccountService accounts;
  devstack::WebAppPeer web;
  web.script("GET", "/api/deradez/activate?brief=1", reply(R"({"loggedIn":true,"email":"dr@example.org"})"));
  // The page keeps loading for 5 s (an image that comes late), and the program's console waits
  // for the load before it quits: time enough for the first poll, 2 s after the activation.
  web.script("GET", "/", reply(R"(<!doctype html><title>web app</title><img src="/late.png">)", "text/html"));
  auto late = reply("", "image/png");
  late.delay = std::chrono::milliseconds(5000);
  web.script("GET", "/late.png", late);
  accounts.route("POST", "/v1/device/poll", [&](const peers::RecordedRequest&) {
    accounts.accept_token("program-token");
    return reply(R"({"status":"ok","accessToken":"program-token"})");
  });
  accounts.set_profile(R"({"email":"dr@example.org","org":"Kliniken","plan":"pro","endpoint":""})");

  std::vector<std::string> env{"NO_COLOR=1", "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + home.path.string(),
                               "MORVANE_APP_URL=" + web.url(), "MORVANE_ACCOUNT_URL=" + accounts.base_url()};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  auto shot = home.path / "morvane.png";
  auto r = morvane::testing::run_child(MORVANE_EXECUTABLE, {}, env, "screenshot morvane " + shot.string() + "\nquit\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("INFO morvane_deradez_desktop::auth::websession: dictation signed in through the web app"))
      << r.out;
  ASSERT_EQ(accounts.count("POST", "/v1/device/start"), 1u);
  // The activation reached the page, which asked its web app to confirm the code.
  bool asked = false;
  for (const auto& req : web.recorded_requests()) {
    if (req.method == "POST" && req.path == "/api/deradez/activate") {
      asked = true;
      EXPECT_EQ(req.body, fmt::format(R"({{"code":"{}"}})", *accounts.last_user_code()));
    }
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(accounts.count("GET", "/v1/profile"), 1u);
  auto cache = fs::read_file(home.path / "ai.morvane.deradez" / "auth.json").value_or("");
  EXPECT_THAT(cache, HasSubstr(R"("email": "dr@example.org")"));
  EXPECT_THAT(cache, HasSubstr(R"("org": "Kliniken")"));
}

}  // namespace
}  // namespace morvane::shell
