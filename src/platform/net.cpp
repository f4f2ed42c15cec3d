#include "platform/net.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace morvane::platform {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

base::Result<NetworkUrl> parse_network_url(std::string_view url, std::string_view plain, std::string_view secure) {
  NetworkUrl t;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::fail("invalid URL: no scheme");
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == secure) {
    t.tls = true;
  } else if (scheme != plain) {
    return base::failf("invalid URL: unsupported scheme {}", scheme);
  }
  auto rest = url.substr(sep + 3);
  auto end = std::min(rest.find_first_of("/?#"), rest.size());
  auto authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return base::fail("invalid URL: credentials in the address");
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("invalid URL: unclosed IPv6 address");
    t.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("invalid URL: bad port");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return base::fail("invalid URL: empty host");
  if (!port.empty()) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc{} || p != port.data() + port.size() || n == 0 || n > 65535) {
      return base::fail("invalid URL: bad port");
    }
  }
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  t.host_header = std::string(authority);
  auto path = rest.substr(end);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  t.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return t;
}

bool valid_request_header(std::string_view name, std::string_view value) {
  return !name.empty() && name.find_first_of(std::string_view("\r\n\0: ", 5)) == std::string_view::npos &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  int parts = 0;
  std::size_t pos = 0;
  int first = -1;
  while (pos <= h.size()) {
    auto dot = h.find('.', pos);
    auto part = h.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    int n = std::stoi(part);
    if (n > 255) return false;
    if (parts == 0) first = n;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace morvane::platform
