#pragma once
// The network: HTTP requests with a total time-out, and WebSocket connections. On Linux this is
// Boost.Beast over OpenSSL (platform/beast), on Windows WinHTTP (platform/win32). TLS verifies
// the peer against the system's trust store with the host name checked; plain http:// and
// ws:// are allowed as the URL says (callers decide which hosts may be reached in the clear).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/url.hpp"

namespace morvane::platform {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;           // http:// or https://
  Headers headers;           // sent in this order, after Host
  std::optional<std::string> body;  // sent with Content-Length when present
  std::chrono::milliseconds timeout{10'000};  // total: connect, send and the whole response body
  // A longer response body fails the request ("body limit exceeded"); nullopt: the backend's own
  // limit of 64 MiB.
  std::optional<std::uint64_t> max_body_bytes;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // The value of the first header with this name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct WebSocketRequest {
  std::string url;   // ws:// or wss://
  Headers headers;   // exactly these extra request headers, in this order (no User-Agent is added)
  std::chrono::milliseconds timeout{10'000};  // for the connect and the upgrade handshake
};

struct WebSocketMessage {
  enum class Kind : std::uint8_t { text, binary, close };
  Kind kind = Kind::text;
  std::string data;             // payload (text is UTF-8)
  std::uint16_t close_code = 0;  // with Kind::close (0 when the peer sent none)
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // One write at a time is the caller's promise; sends may overlap a pending receive.
  // Cancelling a send (TaskHandle::abort, a stopped helper) gives the connection up: the send
  // ends with an error even when the peer stopped reading, and the connection is unusable.
  virtual Task<base::Status> send_text(std::string text) = 0;
  virtual Task<base::Status> send_binary(std::string bytes) = 0;
  // The next message. A connection that ends without a close frame is an error
  // ("connection lost: ..."). Cancelling a receive (awaitable operators, TaskHandle::abort)
  // loses no message and leaves the connection usable.
  virtual Task<base::Result<WebSocketMessage>> receive() = 0;
  // Sends a close frame (normal closure) and shuts the connection down; never throws.
  virtual Task<void> close() = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  // An error for failures to connect, to send, to read, a time-out ("request timed out"), or a
  // malformed response. Any HTTP status is a success here; callers judge statuses.
  virtual Task<base::Result<HttpResponse>> request(HttpRequest request) = 0;
  // Connects and performs the upgrade. A refused upgrade is an error that carries the HTTP status
  // ("websocket upgrade refused with status 401").
  virtual Task<base::Result<std::unique_ptr<WebSocket>>> connect_websocket(WebSocketRequest request) = 0;
};

// An absolute http(s) or ws(s) URL split the way a client connects with it.
struct NetworkUrl {
  bool tls = false;
  std::string host;         // without IPv6 brackets
  std::string host_header;  // the authority without user information (host and port as written)
  std::string port;         // the explicit port, else 443 / 80
  std::string path;         // path and query, "/" at least; no fragment
};
// Accepts exactly the schemes `plain` and `secure` (any case), as base::Url reads the URL. User
// information in the URL is ignored: credentials are never sent as part of an address.
base::Result<NetworkUrl> parse_network_url(std::string_view url, std::string_view plain, std::string_view secure);

// A request header that cannot smuggle another header or line into the request: a non-empty
// token name, and a value of tab, visible ASCII, space and bytes 0x80 and above only.
bool valid_request_header(std::string_view name, std::string_view value);
bool valid_header_value(std::string_view value);

}  // namespace morvane::platform
