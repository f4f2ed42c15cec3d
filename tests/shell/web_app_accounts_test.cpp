// The web-app peer's accounts over real HTTP on loopback: the login form and its session cookie,
// the brief sign-in state, the device activation that confirms a code at the account-service
// peer under the session's account, and the logout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "base/json.hpp"
#include "devstack/web_app.hpp"
#include "platform/beast/network.hpp"

namespace morvane::devstack {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One request on loopback, to its answer.
platform::HttpResponse fetch(platform::Network& net, platform::HttpRequest r) {
  // Each request gets its own loop: run() returns once the coroutine has finished, so the future
  // is ready and get() does not block.
  asio::io_context io;
  auto f = asio::co_spawn(io, net.request(std::move(r)), asio::use_future);
  io.run();
  auto answer = f.get();
  EXPECT_TRUE(answer) << answer.error().full();
  // A transport error fails the test but still hands back an empty response, so the caller's own
  // checks run on instead of reading a missing value.
  return answer ? *answer : platform::HttpResponse{};
}

platform::HttpRequest post(std::string url, std::string body, platform::Headers headers = {}) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Plays one browser against the web-app peer: log_in keeps the session cookie in `cookie`, and
// send attaches it to later requests, so the order of calls within a test decides which session
// they run under. Each test starts without a cookie and with fresh peers.
class WebAppAccounts : public ::testing::Test {
 protected:
  platform::HttpResponse send(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
                              platform::Headers headers = {}) {
    platform::HttpRequest r;
    r.method = std::move(method);
    r.url = web.url() + path;
    r.headers = std::move(headers);
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    r.body = std::move(body);
    return fetch(*net, std::move(r));
  }
  // The form must already be URL-encoded. Only the part before the first ';' is kept, since a
  // Cookie header carries the name and value without attributes: "morvane_web_session=x; HttpOnly"
  // becomes "morvane_web_session=x". An answer without Set-Cookie leaves the earlier cookie in
  // place.
  platform::HttpResponse log_in(std::string_view form) {
    auto r = send("POST", "/login", std::string(form), {{"Content-Type", "application/x-www-form-urlencoded"}});
    if (auto set = r.header("Set-Cookie")) cookie = set->substr(0, set->find(';'));
    return r;
  }
  std::string brief() { return send("GET", "/api/deradez/activate?brief=1").body; }
  platform::HttpResponse activate(std::string body, std::string type = "application/json") {
    return send("POST", "/api/deradez/activate", std::move(body), {{"Content-Type", std::move(type)}});
  }
  // Acts as the device, so it asks the account service directly and sends no web cookie. Gives an
  // empty string when the answer is not JSON or has no userCode.
  std::string start_device() {
    auto answer = json::parse(fetch(*net, post(accounts.base_url() + "/v1/device/start", R"({"platform":"windows"})")).body);
    return answer && answer->find("userCode") ? answer->find("userCode")->as_string() : std::string();
  }

  // Declared before `web`, which holds its address, so it is built first and destroyed last.
  peers::AccountService accounts;
  WebAppPeer web{&accounts};
  std::shared_ptr<platform::Network> net = platform::beast::make_network();
  std::string cookie;
};

TEST_F(WebAppAccounts, ALoggedInPageConfirmsADeviceCodeUnderItsAccount) {
  EXPECT_EQ(brief(), R"({"loggedIn":false,"email":null})");
  EXPECT_THAT(send("GET", "/login").body, HasSubstr("Inte inloggad."));

  auto refused = log_in("email=klinik%40example.org&password=fel");
  EXPECT_EQ(refused.status, 401);
  EXPECT_THAT(refused.body, HasSubstr("Fel e-post eller lösenord."));
  EXPECT_TRUE(cookie.empty());

  auto in = log_in("email=+Klinik%40example.org&password=utveckling-1");
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.header("Location"), "/login");
  EXPECT_THAT(*in.header("Set-Cookie"), StartsWith("morvane_web_session="));
  EXPECT_THAT(*in.header("Set-Cookie"), HasSubstr("; HttpOnly; SameSite=Lax"));
  EXPECT_EQ(brief(), R"({"loggedIn":true,"email":"klinik@example.org"})");
  EXPECT_THAT(send("GET", "/login").body, HasSubstr("Inloggad som klinik@example.org."));

  auto code = start_device();
  ASSERT_FALSE(code.empty());
  // Doubled braces are literal in fmt, so the code ABCD-1234 would give {"code":"ABCD-1234"}.
  auto confirmed = activate(fmt::format(R"({{"code":"{}"}})", code));
  EXPECT_EQ(confirmed.status, 200);
  ASSERT_EQ(web.confirmed().size(), 1u);
  EXPECT_EQ(web.confirmed()[0], std::make_pair(code, std::string("klinik@example.org")));
  EXPECT_EQ(activate(fmt::format(R"({{"code":"{}"}})", code)).status, 404) << "a code is confirmed once";

  // The device's poll gets a token whose profile names the session's account.
  auto polled = json::parse(fetch(*net, post(accounts.base_url() + "/v1/device/poll",
                                              fmt::format(R"({{"deviceCode":"{}"}})", *accounts.last_device_code())))
                                .body);
  ASSERT_TRUE(polled && polled->find("accessToken"));
  platform::HttpRequest profile;
  profile.url = accounts.base_url() + "/v1/profile";
  profile.headers.emplace_back("Authorization", "Bearer " + polled->find("accessToken")->as_string());
  EXPECT_THAT(fetch(*net, std::move(profile)).body,
              HasSubstr(R"("email":"klinik@example.org","org":"Utvecklingskliniken")"));

  // send does not take over the cleared cookie, so the brief request below still carries the old
  // one and shows that the peer itself has dropped the session.
  auto out = send("POST", "/logout");
  EXPECT_EQ(out.status, 303);
  EXPECT_THAT(*out.header("Set-Cookie"), HasSubstr("Max-Age=0"));
  EXPECT_EQ(brief(), R"({"loggedIn":false,"email":null})") << "the old cookie no longer counts";
}

TEST_F(WebAppAccounts, TheActivationTakesOnlyAJsonRequestOfASignedInSessionOfItsOwnOrigin) {
  // One code goes through the refusals and is accepted at the end, which shows that no refusal
  // used it up.
  auto code = start_device();
  auto body = fmt::format(R"({{"code":"{}"}})", code);
  EXPECT_EQ(activate(body).status, 401) << "not signed in";
  ASSERT_EQ(log_in("email=annan%40example.org&password=utveckling-2").status, 303);
  EXPECT_EQ(activate(body, "text/plain").status, 415) << "what a plain form of another site could send";
  // The session cookie and the JSON type are both in order here, so the 403 rests on the Origin
  // alone.
  EXPECT_EQ(send("POST", "/api/deradez/activate", body,
                 {{"Content-Type", "application/json"}, {"Origin", "https://evil.test"}})
                .status,
            403);
  // A code that is not a string is a malformed request; a well-formed but unknown one is not
  // found.
  EXPECT_EQ(activate(R"({"code":5})").status, 400);
  EXPECT_EQ(activate(R"({"code":"NOPE-0000"})").status, 404);
  EXPECT_TRUE(web.confirmed().empty());
  EXPECT_EQ(send("POST", "/api/deradez/activate", body, {{"Content-Type", "application/json"}, {"Origin", web.url()}})
                .status,
            200);
  EXPECT_EQ(web.confirmed().size(), 1u);
}

// Login works without an account service, but activation has nowhere to confirm a code, so it
// answers 503 rather than the 404 of an unknown code.
TEST(WebAppWithoutAccounts, CannotConfirmCodes) {
  WebAppPeer web;
  auto net = platform::beast::make_network();
  auto in = fetch(*net, post(web.url() + "/login", "email=klinik%40example.org&password=utveckling-1"));
  ASSERT_EQ(in.status, 303);
  // post carries no cookie of its own, so the session is cut out of the login answer and passed by
  // hand.
  auto session = in.header("Set-Cookie")->substr(0, in.header("Set-Cookie")->find(';'));
  EXPECT_EQ(fetch(*net, post(web.url() + "/api/deradez/activate", R"({"code":"ABCD-1234"})",
                             {{"Content-Type", "application/json"}, {"Cookie", session}}))
                .status,
            503);
}

}  // namespace
}  // namespace morvane::devstack
