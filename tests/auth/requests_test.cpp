#include "auth/fixture.hpp"
#include "base/log.hpp"
#include "peers/account_service/account_service.hpp"
#include "peers/common/test_pki.hpp"

namespace morvane::auth::testing {
namespace {

class Requests : public AuthTest {
 protected:
  Requests() { build_state(peer.base_url()); }

  std::string poll() {
    auto r = run(poll_device_code(*state));
    return r ? *r : "error: " + r.error().full();
  }
  std::string start_error() {
    auto r = run(start_device_code(*state));
    return r ? "ok" : r.error().full();
  }

  peers::AccountService peer;
};

TEST_F(Requests, SignInProfileAndLogout) {
  auto started = run(start_device_code(*state));
  ASSERT_TRUE(started) << started.error().full();
  EXPECT_EQ(started->user_code, peer.last_user_code());
  EXPECT_EQ(started->interval, 5u);
  EXPECT_EQ(state->pending_device_code.get(), peer.last_device_code());

  EXPECT_EQ(poll(), "pending");
  peer.confirm(started->user_code, "access-1", "refresh-1");
  EXPECT_EQ(poll(), "ok");
  EXPECT_EQ(state->pending_device_code.get(), std::nullopt);
  EXPECT_EQ(read_access_token(*state), "access-1");
  EXPECT_TRUE(store->credential("refreshToken.ai.morvane.deradez"));

  std::vector<std::string> events;
  emit_auth_status(*state, [&](std::string_view e, const json::Value& v) {
    events.push_back(fmt::format("{} {}", e, json::to_compact(v)));
  });
  EXPECT_EQ(events, std::vector<std::string>{R"(auth://status {"loggedIn":true,"email":"","org":"","plan":""})"});

  peer.set_profile(R"({"email":"dr@example.org","plan":"team","extra":[1]})");
  auto profile = run(get_profile(*state));
  ASSERT_TRUE(profile) << profile.error().full();
  EXPECT_EQ(json::to_compact(*profile), R"({"email":"dr@example.org","plan":"team","extra":[1]})");

  run(remote_logout(*state));
  EXPECT_FALSE(peer.token_valid("access-1"));

  // What went over the wire.
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST /v1/device/start");
  EXPECT_EQ(reqs[0].body, R"({"platform":"windows"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(reqs[1].body, fmt::format(R"({{"deviceCode":"{}"}})", started->device_code));
  EXPECT_EQ(reqs[2].body, reqs[1].body);
  EXPECT_EQ(reqs[2].header("Authorization"), std::nullopt);
  EXPECT_EQ(reqs[3].method + " " + reqs[3].path, "GET /v1/profile");
  EXPECT_EQ(reqs[3].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(reqs[4].method + " " + reqs[4].path, "POST /v1/session/logout");
  EXPECT_EQ(reqs[4].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(reqs[4].body, "");
}

TEST_F(Requests, PollWithoutACodeSendsNothing) {
  EXPECT_EQ(poll(), "expired");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Requests, PollOutcomes) {
  struct Case {
    const char* name;
    peers::Reply reply;
    std::string result;
    bool code_stays;
  };
  const std::vector<Case> cases = {
      {"404", {404, R"({"status":"ok","accessToken":"x"})"}, "expired", false},
      {"500", {500, ""}, "expired", false},
      {"redirect status", {302, R"({"status":"pending"})"}, "expired", false},
      {"status text in capitals", {200, R"({"status":"OK","accessToken":"x"})"}, "expired", false},
      {"unknown status text", {200, R"({"status":"denied"})"}, "expired", false},
      {"pending", {200, R"({"status":"pending","extra":1})"}, "pending", true},
      {"ok with a null token", {200, R"({"status":"ok","accessToken":null})"}, "error: poll ok without accessToken", true},
      {"ok without a token", {200, R"({"status":"ok"})"}, "error: poll ok without accessToken", true},
      {"HTML page", {200, "<html>hi</html>", "text/html"}, "error: invalid poll response: ", true},
      {"status missing", {200, R"({"accessToken":"x"})"}, "error: invalid poll response: ", true},
      {"status twice", {200, R"({"status":"pending","status":"ok"})"}, "error: invalid poll response: ", true},
      {"token of the wrong type", {200, R"({"status":"ok","accessToken":7})"}, "error: invalid poll response: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->pending_device_code.set("code-1");
    peer.script_once("POST", "/v1/device/poll", c.reply);
    auto before = peer.count("POST", "/v1/device/poll");
    EXPECT_TRUE(poll().starts_with(c.result));
    EXPECT_EQ(state->pending_device_code.get(), c.code_stays ? std::optional<std::string>("code-1") : std::nullopt);
    if (!c.code_stays) {
      // The next poll has no code to send.
      EXPECT_EQ(poll(), "expired");
      EXPECT_EQ(peer.count("POST", "/v1/device/poll"), before + 1);
    }
    EXPECT_EQ(read_access_token(*state), std::nullopt);
  }
}

TEST_F(Requests, OkWithoutRefreshTokenKeepsTheEarlierOne) {
  ASSERT_TRUE(store_token(*state, "refreshToken", "old-refresh"));
  state->pending_device_code.set("code-1");
  peer.script_once("POST", "/v1/device/poll", {200, R"({"status":"ok","accessToken":"a2","refreshToken":null})"});
  EXPECT_EQ(poll(), "ok");
  EXPECT_EQ(read_access_token(*state), "a2");
  EXPECT_EQ(store->credential("refreshToken.ai.morvane.deradez")->blob, utf16le(u"old-refresh"));
}

TEST_F(Requests, OkWhoseTokenCannotBeStored) {
  store->fail_writes(true);
  protect->fail_protect(true);
  state->pending_device_code.set("code-1");
  peer.script_once("POST", "/v1/device/poll", {200, R"({"status":"ok","accessToken":"a"})"});
  EXPECT_EQ(poll(), "error: storing access token: writing token fallback file: the data protection service is unavailable");
  EXPECT_EQ(state->pending_device_code.get(), "code-1");
}

TEST_F(Requests, RefreshTokenFailureStillSignsIn) {
  // The vault refuses long secrets and the fallback cannot protect: only the refresh token fails.
  protect->fail_protect(true);
  state->pending_device_code.set("code-1");
  peer.script_once("POST", "/v1/device/poll",
                   {200, fmt::format(R"({{"status":"ok","accessToken":"a","refreshToken":"{}"}})", std::string(1281, 'r'))});
  EXPECT_EQ(poll(), "ok");
  EXPECT_EQ(read_access_token(*state), "a");
  EXPECT_FALSE(store->credential("refreshToken.ai.morvane.deradez"));
}

TEST_F(Requests, DeviceStartAnswers) {
  struct Case {
    const char* name;
    peers::Reply reply;
    std::string error;  // "ok" for success
  };
  const std::string good = R"("deviceCode":"d2","userCode":"U2","verificationUri":"https://v")";
  const std::vector<Case> cases = {
      {"500", {500, ""}, "device/start failed: HTTP status 500"},
      {"401", {401, "{}"}, "device/start failed: HTTP status 401"},
      {"missing userCode", {200, R"({"deviceCode":"d2","verificationUri":"v"})"},
       "invalid device/start response: missing field `userCode`"},
      {"interval as a string", {200, "{" + good + R"(,"interval":"5"})"}, "invalid device/start response: "},
      {"negative interval", {200, "{" + good + R"(,"interval":-1})"}, "invalid device/start response: "},
      {"fractional expiry", {200, "{" + good + R"(,"expiresIn":1.5})"}, "invalid device/start response: "},
      {"null user code", {200, R"({"deviceCode":"d2","userCode":null,"verificationUri":"v"})"},
       "invalid device/start response: "},
      {"device code twice", {200, "{" + good + R"(,"deviceCode":"d3"})"},
       "invalid device/start response: duplicate field `deviceCode`"},
      {"not an object", {200, "[]"}, "invalid device/start response: "},
      {"trailing text", {200, "{" + good + "} {}"}, "invalid device/start response: "},
      {"extra keys and null optionals", {200, "{" + good + R"(,"interval":null,"expiresIn":600,"x":{"y":[]}})"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->pending_device_code.set("earlier");
    peer.script_once("POST", "/v1/device/start", c.reply);
    auto got = start_error();
    EXPECT_TRUE(got.starts_with(c.error)) << got;
    EXPECT_EQ(state->pending_device_code.get(), c.error == "ok" ? "d2" : "earlier");
  }
}

TEST_F(Requests, LogoutAndProfileWithoutAToken) {
  run(remote_logout(*state));
  auto profile = run(get_profile(*state));
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().full(), "not logged in");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Requests, LogoutIgnoresEveryOutcome) {
  ASSERT_TRUE(store_token(*state, "accessToken", "t"));
  peer.script_once("POST", "/v1/session/logout", {500, "oops"});
  log::Capture capture;
  run(remote_logout(*state));
  EXPECT_EQ(peer.count("POST", "/v1/session/logout"), 1u);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(Requests, ProfileAnswers) {
  ASSERT_TRUE(store_token(*state, "accessToken", "t"));
  struct Case {
    peers::Reply reply;
    std::string expected;  // compact JSON, or the error's own message
  };
  const std::vector<Case> cases = {
      {{200, "[]"}, "[]"},
      {{200, R"("just text")"}, R"("just text")"},
      {{200, " {\"b\":1,\"a\":2} "}, R"({"b":1,"a":2})"},
      {{401, R"({"error":"unauthorized"})"}, "profile lookup failed"},
      {{503, ""}, "profile lookup failed"},
      {{200, "<html>", "text/html"}, "invalid profile response"},
      {{200, ""}, "invalid profile response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    peer.script_once("GET", "/v1/profile", c.reply);
    auto r = run(get_profile(*state));
    EXPECT_EQ(r ? json::to_compact(*r) : r.error().message(), c.expected);
  }
}

TEST_F(Requests, UnreachableAndSlowService) {
  ASSERT_TRUE(store_token(*state, "accessToken", "t"));
  state->pending_device_code.set("code-1");

  // Nobody listening.
  build_state("http://127.0.0.1:9");
  state->pending_device_code.set("code-1");
  auto r = run(get_profile(*state));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string(unreachable_message));
  EXPECT_GE(r.error().chain().size(), 2u);
  auto p = run(poll_device_code(*state));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), std::string(unreachable_message));
  EXPECT_EQ(state->pending_device_code.get(), "code-1");

  // A service slower than the client's total time-out: before the answer, and inside the body.
  build_state(peer.base_url(), std::chrono::milliseconds(200));
  state->pending_device_code.set("code-1");
  peers::Reply slow{200, R"({"status":"pending"})"};
  slow.delay = std::chrono::milliseconds(1500);
  peer.script_once("POST", "/v1/device/poll", slow);
  p = run(poll_device_code(*state));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().full(), std::string(unreachable_message) + ": request timed out");
  EXPECT_EQ(state->pending_device_code.get(), "code-1");

  peers::Reply stalled{200, R"({"deviceCode":"d","userCode":"u","verificationUri":"v"})"};
  stalled.body_stall = std::chrono::milliseconds(1500);
  peer.script_once("POST", "/v1/device/start", stalled);
  EXPECT_EQ(start_error(), std::string(unreachable_message) + ": request timed out");
  EXPECT_EQ(state->pending_device_code.get(), "code-1");
}

}  // namespace
}  // namespace morvane::auth::testing

namespace morvane::auth::testing {
namespace {

class SecureRequests : public AuthTest {
 protected:
  static std::shared_ptr<asio::ssl::context> trusted_server() {
    return testpeers::server_tls_context(testpeers::process_test_pki());
  }
};

TEST_F(SecureRequests, SignInOverVerifiedTls) {
  peers::AccountService peer(trusted_server());
  // By name (SNI and the host-name check) and by address.
  for (auto base : {fmt::format("https://localhost:{}", peer.port()), peer.base_url()}) {
    SCOPED_TRACE(base);
    build_state(base);
    auto started = run(start_device_code(*state));
    ASSERT_TRUE(started) << started.error().full();
    peer.confirm(started->user_code, "tls-token");
    EXPECT_EQ(run(poll_device_code(*state)).value_or("error"), "ok");
    auto profile = run(get_profile(*state));
    ASSERT_TRUE(profile) << profile.error().full();
    EXPECT_EQ(peer.requests().back().header("Authorization"), "Bearer tls-token");
  }
}

TEST_F(SecureRequests, UntrustedCertificateIsUnreachable) {
  (void)testpeers::process_test_pki();
  auto other = testpeers::make_test_pki(dir / "other-ca");
  ASSERT_TRUE(other) << other.error().full();
  peers::AccountService peer(testpeers::server_tls_context(*other));
  build_state(fmt::format("https://localhost:{}", peer.port()));
  auto started = run(start_device_code(*state));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), std::string(unreachable_message));
  EXPECT_EQ(peer.count("POST", "/v1/device/start"), 0u);
}

}  // namespace
}  // namespace morvane::auth::testing
