/*
 * Parses an absolute URL into owned parts and derives from them the forms clients need: request
 * target, host with port, and origin. Url::parse runs its own character, scheme and authority
 * checks before Boost.URL sees the text, then checks host, path and port on the result. Scheme and
 * host are stored in lower case, which the later comparisons and default_port rely on.
 */
#include "base/url.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

// Boost.URL is compiled here, once, for every build (there is no packaged library of it for the
// Windows cross-build).
#include <boost/url/src.hpp>

#include "base/unicode.hpp"

namespace morvane::base {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Printable ASCII without the space and the listed punctuation; bytes from 0x7F up are refused
// too, so a non-ASCII character must come percent-encoded.
bool allowed_char(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string printable(unsigned char c) {
  if (c >= 0x21 && c < 0x7F) return fmt::format("\"{}\"", static_cast<char>(c));
  return fmt::format("0x{:02X}", static_cast<unsigned>(c));
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  // Runs first so that the error can name the character and its byte offset.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!allowed_char(c)) return failf("invalid character {} at position {}", printable(c), i);
  }
  auto colon = text.find(':');
  // The tests for a missing colon come before all_of, which would otherwise build an iterator from
  // npos.
  if (text.empty() || colon == std::string_view::npos || colon == 0 ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char) ||
      !is_ascii_alpha(text.front())) {
    return fail("relative URL without a base");
  }
  // Turns away forms such as "mailto:x". With the colon last, substr starts at the end and yields
  // an empty view, so this is still in range.
  if (text.substr(colon + 1, 2) != "//") return fail("URL has no host");
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return failf("invalid URL syntax: {}", parsed.error().message());
  // A view over the caller's text, so the parts below are copied into strings for the Url to own.
  const auto& u = *parsed;
  Url out;
  out.text_ = std::string(text);
  out.scheme_ = unicode::ascii_lower(std::string_view(u.scheme()));
  out.host_ = unicode::ascii_lower(std::string_view(u.encoded_host()));
  if (out.host_.empty()) return fail("empty host");
  // Boost.URL 1.81 lets a path without its leading "/" follow the authority ("h:8a/" reads as
  // port 8 and path "a/"): whatever follows the authority must start the path.
  if (auto path = std::string_view(u.encoded_path()); !path.empty() && path.front() != '/') {
    return fail(u.has_port() ? "invalid port number" : "invalid URL syntax");
  }
  if (u.has_port() && !u.port().empty()) {
    std::string_view port = u.port();
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // Nothing can be reached on port 0: a URL naming it is refused rather than dialled.
    if (ec != std::errc{} || end != port.data() + port.size() || n == 0 || n > 65535) {
      return fail("invalid port number");
    }
    // The range check above makes this cast lossless: 65536 is refused, not wrapped to 0.
    out.port_ = static_cast<std::uint16_t>(n);
  }
  out.has_userinfo_ = u.has_userinfo();
  out.path_ = std::string(std::string_view(u.encoded_path()));
  if (u.has_query()) out.query_ = std::string(std::string_view(u.encoded_query()));
  return out;
}

std::string_view Url::host_name() const {
  std::string_view h = host_;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}

std::string Url::target() const {
  std::string out = path_.empty() ? "/" : path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  return out;
}

std::string Url::host_and_port() const {
  return port_ ? fmt::format("{}:{}", host_, *port_) : host_;
}

std::string Url::origin() const {
  auto fallback = default_port(scheme_);
  if (!fallback) return "null";
  if (port_ && *port_ != *fallback) return fmt::format("{}://{}:{}", scheme_, host_, *port_);
  return fmt::format("{}://{}", scheme_, host_);
}

bool Url::is_loopback() const { return is_loopback_host(host_); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string h = unicode::ascii_lower(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  int parts = 0;
  // Value of the first part; the others need only be valid numbers up to 255.
  int first = -1;
  std::string_view rest = h;
  for (;;) {
    auto dot = rest.find('.');
    // On the last part dot is npos, so substr takes all that remains.
    auto part = rest.substr(0, dot);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars may stop early, so end must reach the end of the part: "1a" is refused, as is an
    // ordinary name.
    if (part.empty() || part.size() > 3 || ec != std::errc{} || end != part.data() + part.size() || n > 255) {
      return false;
    }
    if (parts++ == 0) first = static_cast<int>(n);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return parts == 4 && first == 127;
}

}  // namespace morvane::base
