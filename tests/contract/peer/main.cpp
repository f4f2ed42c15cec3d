// Starts an HTTP peer and two WebSocket peers on 127.0.0.1 for the Windows network cases, and two
// that stall a client in a phase of its own: a listener whose queue is full (connecting never
// completes) and one that trickles an endless response head. Writes their URLs to the file named
// by the first argument (one line: http ws ws-refusing stalled-connect trickling-head) and serves
// until it is ended.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "peers/account_service/account_service.hpp"
#include "peers/gateway/gateway_peer.hpp"

using namespace morvane;
using namespace std::chrono_literals;

namespace {

// A listening socket on a free port of 127.0.0.1; its port through `port`.
int listen_on_loopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    std::perror("contract_peer: listen");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A listener that never accepts, its queue filled by connections of our own: the kernel drops
// further connection requests, so a client's connect waits until it gives up.
int stalled_connect_port() {
  int port = 0;
  int listener = listen_on_loopback(0, port);
  (void)listener;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // left pending or queued
  }
  return port;
}

// Answers every connection with a status line and then one header line every 100 ms, for 20 s:
// each read of the head succeeds, the head never ends.
int trickling_head_port() {
  int port = 0;
  int listener = listen_on_loopback(16, port);
  std::thread([listener] {
    for (;;) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        std::string line = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 200; ++i) {
          if (::send(c, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
          std::this_thread::sleep_for(100ms);
          line = "X-Trickle-" + std::to_string(i) + ": 1\r\n";
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: contract_peer URL_FILE\n";
    return 2;
  }
  peers::AccountService http;
  // Echoes the request as the peer saw it: the method, every header in order, a blank line, the body.
  http.route("POST", "/echo", [](const peers::RecordedRequest& r) {
    peers::Reply reply;
    reply.content_type = "text/plain";
    reply.body = r.method + "\n";
    for (const auto& [k, v] : r.headers) reply.body += k + ": " + v + "\n";
    reply.body += "\n" + r.body;
    return reply;
  });
  http.script("GET", "/teapot", peers::Reply{418, "kort och tjock", "text/plain", 0ms, 0ms});
  http.script("GET", "/slow", peers::Reply{200, "sent", "text/plain", 5000ms, 0ms});
  http.script("GET", "/stalled-body", peers::Reply{200, std::string(64, 'b'), "text/plain", 0ms, 5000ms});

  testpeers::GatewayPeer ws;
  testpeers::GatewayScript answering;
  answering.after_frames = {{1, "got binary"}};
  answering.after_ready = {"after ready"};
  ws.set_default_script(answering);
  testpeers::GatewayPeer refusing;
  testpeers::GatewayScript refuse;
  refuse.refuse_status = 401;
  refusing.set_default_script(refuse);

  {
    std::ofstream out(argv[1]);
    out << http.base_url() << " " << ws.url() << " " << refusing.url() << " http://127.0.0.1:"
        << stalled_connect_port() << " http://127.0.0.1:" << trickling_head_port() << "\n";
  }
  // Serves until the script ends it.
  for (;;) pause();
}
