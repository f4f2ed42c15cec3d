/*
 * Splits a URL into the parts a client connects with, finds response headers by name and checks
 * request headers byte by byte.
 */
#include "platform/net.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace morvane::platform {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (unicode::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

base::Result<NetworkUrl> parse_network_url(std::string_view text, std::string_view plain, std::string_view secure) {
  auto url = base::Url::parse(text);
  if (!url) return base::fail(std::move(url.error()).context("invalid URL"));
  NetworkUrl t;
  if (url->scheme() == secure) {
    t.tls = true;
  } else if (url->scheme() != plain) {
    return base::failf("invalid URL: unsupported scheme {}", url->scheme());
  }
  t.host = std::string(url->host_name());
  t.host_header = url->host_and_port();
  // Without a port in the URL, tls decides between 443 and 80; an explicit 8443 stays 8443.
  t.port = std::to_string(url->port().value_or(t.tls ? 443 : 80));
  t.path = url->target();
  return t;
}

namespace {

// RFC 7230 tchar.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail every test below
    // without this cast. CR, LF, NUL and 0x7F are refused.
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
  });
}

bool valid_request_header(std::string_view name, std::string_view value) {
  // all_of is true for an empty range, so an empty name needs its own test; an empty value passes.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char) && valid_header_value(value);
}

}  // namespace morvane::platform
