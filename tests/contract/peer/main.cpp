// Starts an HTTP peer and two WebSocket peers on 127.0.0.1 for the Windows network cases, writes
// their URLs to the file named by the first argument (one line: http ws ws-refusing), and serves
// until it is ended.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <unistd.h>

#include "peers/account_service/account_service.hpp"
#include "peers/gateway/gateway_peer.hpp"

using namespace morvane;
using namespace std::chrono_literals;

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
    out << http.base_url() << " " << ws.url() << " " << refusing.url() << "\n";
  }
  // Serves until the script ends it.
  for (;;) pause();
}
