#pragma once
// The network on WinHTTP: HTTP(S) requests with a total time-out and WebSockets, TLS checked
// against the system's certificate store. The blocking WinHTTP calls run on a small pool of
// threads of this backend; coroutines await them without blocking their executor.

#include <memory>

#include "platform/net.hpp"

namespace morvane::platform::win32 {

class Win32Network final : public Network {
 public:
  Win32Network();
  ~Win32Network() override;

  Task<base::Result<HttpResponse>> request(HttpRequest request) override;
  Task<base::Result<std::unique_ptr<WebSocket>>> connect_websocket(WebSocketRequest request) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::platform::win32
