#pragma once
// The Linux network backend: platform::Network on Boost.Beast over OpenSSL. The class is split
// across translation units by facility so that each heavy Beast TU stays small:
//   http.cpp       request()            (HTTP/1.1 over TCP or TLS, total time-out)
//   websocket.cpp  connect_websocket()  (RFC 6455 client over TCP or TLS)
// Both use the shared TLS client context of tls.hpp (system trust store, SNI, host-name check).
// This header pulls in no Beast: callers only see the platform interface.

#include <memory>

#include "platform/net.hpp"

namespace morvane::platform::beast {

class BeastNetwork final : public platform::Network {
 public:
  BeastNetwork() = default;
  // Runs on the awaiting coroutine's executor; no state is shared between calls.
  Task<base::Result<HttpResponse>> request(HttpRequest request) override;
  Task<base::Result<std::unique_ptr<WebSocket>>> connect_websocket(WebSocketRequest request) override;
};

// The backend as the platform bundle holds it.
std::shared_ptr<platform::Network> make_network();

}  // namespace morvane::platform::beast
