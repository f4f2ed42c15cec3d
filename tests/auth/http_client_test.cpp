// The HTTP client the account requests travel on, against the account-service peer.

#include "auth/fixture.hpp"
#include "peers/account_service/account_service.hpp"

namespace morvane::auth::testing {
namespace {

class HttpClientTest : public AuthTest {
 protected:
  base::Result<platform::HttpResponse> send(platform::HttpRequest r) { return run(net->request(std::move(r))); }
  peers::AccountService peer;
};

TEST_F(HttpClientTest, RequestAsSentAndAnswerAsReceived) {
  peer.route("PUT", "/echo?x=1&y=%20", [](const peers::RecordedRequest& r) {
    peers::Reply reply{207, "body:" + r.body, "text/plain"};
    return reply;
  });
  platform::HttpRequest r;
  r.method = "PUT";
  r.url = peer.base_url() + "/echo?x=1&y=%20#fragment";
  r.headers = {{"X-First", "1"}, {"Authorization", "Bearer abc"}, {"X-Last", "z"}};
  r.body = "payload";
  auto got = send(r);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->status, 207);
  EXPECT_EQ(got->body, "body:payload");
  EXPECT_EQ(got->header("content-type"), "text/plain");

  auto seen = peer.requests().at(0);
  EXPECT_EQ(seen.path, "/echo?x=1&y=%20");
  std::vector<std::string> names;
  for (const auto& [k, v] : seen.headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-First", "Authorization", "X-Last", "Content-Length"}));
  EXPECT_EQ(seen.header("Host"), fmt::format("127.0.0.1:{}", peer.port()));
  EXPECT_EQ(seen.header("Content-Length"), "7");
}

// Credentials in the address are never sent, and a scheme in capitals is still https/http.
TEST_F(HttpClientTest, AddressWithUserInformationAndCapitalSchemeIsReachedWithoutIt) {
  peer.route("GET", "/who", [](const peers::RecordedRequest&) { return peers::Reply{200, "ok", "text/plain"}; });
  platform::HttpRequest r;
  r.url = fmt::format("HTTP://user:secret@127.0.0.1:{}/who", peer.port());
  auto got = send(r);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->body, "ok");
  auto seen = peer.requests().at(0);
  EXPECT_EQ(seen.header("Host"), fmt::format("127.0.0.1:{}", peer.port()));
  EXPECT_EQ(seen.header("Authorization"), std::nullopt);
  for (const auto& [k, v] : seen.headers) {
    EXPECT_EQ(k.find("secret"), std::string::npos);
    EXPECT_EQ(v.find("secret"), std::string::npos) << k;
  }
}

TEST_F(HttpClientTest, RedirectsAreAnswersNotFollowed) {
  peer.script("GET", "/moved", {302, ""});
  platform::HttpRequest r;
  r.url = peer.base_url() + "/moved";
  auto got = send(r);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(HttpClientTest, RefusedBeforeSending) {
  struct Case {
    std::string url;
    platform::Headers headers;
    std::string error;
  };
  const std::string base = peer.base_url();
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x", {}, "invalid URL: unsupported scheme ftp"},
      {"127.0.0.1/x", {}, "invalid URL: relative URL without a base"},
      {"http:///x", {}, "invalid URL: empty host"},
      {"http://127.0.0.1:99999/x", {}, "invalid URL: invalid port number"},
      {"http://127.0.0.1:0/x", {}, "invalid URL: invalid port number"},
      {base + "/x", {{"Authorization", "Bearer a\r\nX-Injected: 1"}}, "invalid request header"},
      {base + "/x", {{"Bad Name", "v"}}, "invalid request header"},
      {base + "/x", {{"X-Nul", std::string("a\0b", 3)}}, "invalid request header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    platform::HttpRequest r;
    r.url = c.url;
    r.headers = c.headers;
    auto got = send(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), c.error);
  }
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace morvane::auth::testing
