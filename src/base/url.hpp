#pragma once
// Absolute URLs as every client, override check and origin comparison reads them: one parser
// (Boost.URL underneath), one way to name the host, the port and the request target, and the
// origin serialised the way browsers compare it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::base {

class Url {
 public:
  // An absolute URL with an authority and a non-empty host ("scheme://host..."). Refused with a
  // message that says why: a character no URL may hold (white space, controls, non-ASCII),
  // no scheme, no host, a port that is not a number from 1 to 65535, or bad syntax.
  static Result<Url> parse(std::string_view text);

  // The text as given, user information included: never put it on the wire as it is.
  const std::string& text() const { return text_; }
  // Lower-case.
  const std::string& scheme() const { return scheme_; }
  // Lower-case; an IPv6 literal keeps its brackets ("[::1]").
  const std::string& host() const { return host_; }
  // The host as a resolver or a socket API wants it: without IPv6 brackets.
  std::string_view host_name() const;
  // The port written in the URL, if any (an empty port, "host:", counts as none).
  std::optional<std::uint16_t> port() const { return port_; }
  // The written port, else the scheme's default; 0 for a scheme without one.
  std::uint16_t port_or_default() const;
  bool has_userinfo() const { return has_userinfo_; }
  // Path as written (percent-encoding kept), possibly empty.
  const std::string& path() const { return path_; }
  // The query without its "?", percent-encoding kept.
  const std::optional<std::string>& query() const { return query_; }
  // What a request line carries: the path ("/" when empty) and "?" query; never the fragment.
  std::string target() const;
  // The authority without user information ("host" or "host:port" as written): the Host header.
  std::string host_and_port() const;
  // "scheme://host" and ":port" only when a port is written and is not the scheme's default;
  // "null" for schemes without a network origin (anything but http, https, ws, wss, ftp).
  std::string origin() const;
  bool is_loopback() const;

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool has_userinfo_ = false;
  std::string path_;
  std::optional<std::string> query_;
};

// 80 for http and ws, 443 for https and wss, 21 for ftp (scheme in lower case).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether a host names this machine: "localhost", a name ending in ".localhost", 127.0.0.0/8 in
// dotted-quad form, or the IPv6 loopback (with or without brackets). Case-insensitive.
bool is_loopback_host(std::string_view host);

}  // namespace morvane::base
