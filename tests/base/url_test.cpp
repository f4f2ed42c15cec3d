/*
 * Tests URL parsing and the questions asked of the result. Url::parse gives either a value or an
 * error, so accepted and refused texts have separate tables, one comparing every listed part and
 * the other the start of the error message. The remaining tests cover what follows from the parsed
 * parts: which URLs share an origin and which hosts count as loopback.
 */
#include "base/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvane::base {
namespace {

TEST(Url, PartsOfAcceptedUrls) {
  struct Case {
    const char* text;
    // host keeps the brackets of an IPv6 address and host_name drops them: "[::1]" against "::1".
    std::string scheme, host, host_name;
    // Holds only a port written in the text, even when it is the default one. effective_port falls
    // back to the default of the scheme, or to 0 for a scheme without one.
    std::optional<std::uint16_t> port;
    std::uint16_t effective_port;
    std::string target, host_and_port, origin;
    bool userinfo;
  };
  const Case cases[] = {
      {"https://api.example.org", "https", "api.example.org", "api.example.org", {}, 443, "/", "api.example.org",
       "https://api.example.org", false},
      {"HTTPS://API.Example.ORG/Base/?q=%20#frag", "https", "api.example.org", "api.example.org", {}, 443,
       "/Base/?q=%20", "api.example.org", "https://api.example.org", false},
      {"wss://gw.example.org:443/v1/stream", "wss", "gw.example.org", "gw.example.org", 443, 443, "/v1/stream",
       "gw.example.org:443", "wss://gw.example.org", false},
      {"ws://127.0.0.1:8080/v1/stream?x=1", "ws", "127.0.0.1", "127.0.0.1", 8080, 8080, "/v1/stream?x=1",
       "127.0.0.1:8080", "ws://127.0.0.1:8080", false},
      {"http://[::1]:3000/x", "http", "[::1]", "::1", 3000, 3000, "/x", "[::1]:3000", "http://[::1]:3000", false},
      // Credentials are read past and appear nowhere but in the text itself.
      {"https://user:pw@host.example:8443/p", "https", "host.example", "host.example", 8443, 8443, "/p",
       "host.example:8443", "https://host.example:8443", true},
      {"http://h.example:/x", "http", "h.example", "h.example", {}, 80, "/x", "h.example", "http://h.example", false},
      {"http://h.example?only=query", "http", "h.example", "h.example", {}, 80, "/?only=query", "h.example",
       "http://h.example", false},
      {"morvane-dictate://open/x", "morvane-dictate", "open", "open", {}, 0, "/x", "open", "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << url.error().full();
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->host_name(), c.host_name);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->port_or_default(), c.effective_port);
    // Starts with a slash even if the URL has no path, so "?only=query" becomes "/?only=query".
    EXPECT_EQ(url->target(), c.target);
    EXPECT_EQ(url->host_and_port(), c.host_and_port);
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->has_userinfo(), c.userinfo);
  }
}

TEST(Url, RefusedWithTheReason) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"api.example.org/v1", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"/v1/stream", "relative URL without a base"},
      {"mailto:a@example.org", "URL has no host"},
      {"http:/h/x", "URL has no host"},
      {"http:///x", "empty host"},
      {"ws://user@/x", "empty host"},
      {" ws://127.0.0.1/", "invalid character 0x20 at position 0"},
      {"ws://127.0.0.1/ ", "invalid character 0x20 at position 15"},
      {"http://h/a\tb", "invalid character 0x09 at position 10"},
      {"http://h/{x}", "invalid character \"{\" at position 9"},
      {"http://r\xc3\xa4ksm\xc3\xb6rg\xc3\xa5s.se/", "invalid character 0xC3 at position 8"},
      {"http://h:0/", "invalid port number"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://h%zz/", "invalid URL syntax"},
      {"http://[::1/", "invalid URL syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_FALSE(url) << url->origin();
    // Compares only the beginning, so the full error may add details after the reason.
    EXPECT_THAT(url.error().full(), ::testing::StartsWith(c.error));
  }
}

TEST(Url, OriginsCompareAsBrowsersDo) {
  // Calling value() on a refused URL throws, so a bad literal fails the test instead of comparing
  // as some origin.
  auto origin = [](std::string_view t) { return Url::parse(t).value().origin(); };
  EXPECT_EQ(origin("https://morvane.localhost/index.html"), origin("HTTPS://Morvane.Localhost:443/other?x"));
  EXPECT_NE(origin("https://morvane.localhost"), origin("http://morvane.localhost"));
  EXPECT_NE(origin("https://morvane.localhost"), origin("https://morvane.localhost:8443"));
  EXPECT_NE(origin("https://morvane.localhost"), origin("https://evil.morvane.localhost"));
  EXPECT_EQ(origin("http://127.0.0.1:80/"), "http://127.0.0.1");
  // The port stays because 443 is not the default of ws, whereas 80 is dropped for http just
  // above.
  EXPECT_EQ(origin("ws://h:443/"), "ws://h:443");
}

// A name matches as localhost itself or as a label below it, so "app.localhost" counts but
// "notlocalhost" does not. An IPv4 address needs four parts within 0 to 255, the first being 127.
// IPv6 is accepted with or without brackets.
TEST(Url, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},        {"LocalHost", true},        {"app.localhost", true},
      {"127.0.0.1", true},        {"127.255.0.9", true},      {"[::1]", true},
      {"::1", true},              {"localhost.example", false}, {"notlocalhost", false},
      {"127.0.0.1.example.org", false}, {"128.0.0.1", false}, {"127.0.0", false},
      {"127.0.0.256", false},     {"127..0.1", false},        {"[::2]", false},
      {"", false},                {"0.0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
  EXPECT_TRUE(Url::parse("http://user@127.0.0.1:1/").value().is_loopback());
  // Here the address before the "@" is only a user name, and the host that decides is example.org.
  EXPECT_FALSE(Url::parse("http://127.0.0.1@example.org/").value().is_loopback());
}

}  // namespace
}  // namespace morvane::base
