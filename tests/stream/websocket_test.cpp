// The Beast WebSocket client against the gateway peer: refusals, TLS host-name checks, and a
// receive that can be cancelled without harming the connection.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "peers/gateway/gateway_peer.hpp"
#include "platform/beast/network.hpp"

namespace morvane::platform {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testpeers::GatewayPeer;
using testpeers::GatewayScript;

// Blocks the calling test thread until the task ends on the runtime's threads, then returns its
// value. An exception from the task travels through the promise and is rethrown by get(). Because
// the caller waits here, a task may refer to the caller's locals.
template <class T>
T run(base::Runtime& rt, Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return result.get();
}

using Connected = base::Result<std::unique_ptr<WebSocket>>;

Connected connect(base::Runtime& rt, const std::string& url) {
  WebSocketRequest req;
  req.url = url;
  return run(rt, beast::make_network()->connect_websocket(std::move(req)));
}

// Each case gets its own peer and runtime, so one case's script cannot reach the next. An empty
// host keeps the peer's own URL.
TEST(BeastWebSocket, ConnectsOnlyWhenUpgradedAndVerified) {
  struct Case {
    const char* name;
    bool tls;
    unsigned refuse;
    std::string host;  // instead of the peer's own
    const char* error;  // nullptr: connects
  };
  const Case cases[] = {
      {"refused upgrade", false, 403, "", "websocket upgrade refused with status 403"},
      {"TLS to the name on the certificate", true, 0, "localhost", nullptr},
      // The certificate names localhost and 127.0.0.1; "127.1" reaches the same peer but is
      // not a name on it.
      {"TLS to a name the certificate lacks", true, 0, "127.1", "TLS handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayPeer peer(GatewayPeer::Options{.tls = c.tls});
    GatewayScript script;
    script.refuse_status = c.refuse;
    peer.set_default_script(script);
    base::Runtime rt(2, 1);
    std::string url = peer.url();
    // The rebuilt URL is written with wss, so a case that names a host must also set tls.
    if (!c.host.empty()) url = "wss://" + c.host + ":" + std::to_string(peer.port()) + "/v1/stream";
    auto ws = connect(rt, url);
    if (!c.error) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // connected result.
      EXPECT_TRUE(ws.has_value()) << ws.error().full();
      continue;
    }
    ASSERT_FALSE(ws.has_value());
    EXPECT_NE(ws.error().full().find(c.error), std::string::npos) << ws.error().full();
  }
}

// The peer stays silent until the 20 ms timer has won, so the first receive is cancelled while it
// waits. The || operator cancels the loser and waits for it to finish, so the two receives do not
// overlap. The text is sent after that and has to arrive through the second receive.
Task<std::vector<std::string>> receive_around_a_cancel(WebSocket& ws, GatewayPeer& peer) {
  std::vector<std::string> out;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  auto first = co_await (ws.receive() || timer.async_wait(asio::use_awaitable));
  out.push_back(first.index() == 1 ? "cancelled" : "received");
  peer.send_text(0, "after the cancel");
  auto m = co_await ws.receive();
  out.push_back(m ? m->data : m.error().full());
  // A close frame from the gateway, then the end.
  peer.close(0);
  auto closing = co_await ws.receive();
  out.push_back(closing && closing->kind == WebSocketMessage::Kind::close ? fmt::format("close {}", closing->close_code)
                                                                          : "no close");
  co_return out;
}

// A gateway that takes the connection and never answers the upgrade: the attempt ends at the
// request's time-out (10 s unless the caller sets another), not never.
TEST(BeastWebSocket, AnUnansweredUpgradeEndsAtTheTimeOut) {
  EXPECT_EQ(WebSocketRequest{}.timeout, 10s);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // A socket destroyed in the handler would close its connection, and the client would see an
  // error at once instead of waiting for its time-out.
  std::vector<asio::ip::tcp::socket> held;
  std::function<void()> accept_next = [&] {
    acceptor.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept_next();
    });
  };
  // The first accept is queued before the thread starts; without pending work io.run() would
  // return at once and accept nothing.
  accept_next();
  std::thread silent([&] { io.run(); });

  base::Runtime rt(2, 1);
  WebSocketRequest req;
  req.url = fmt::format("ws://127.0.0.1:{}/v1/stream", acceptor.local_endpoint().port());
  req.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto got = run(rt, beast::make_network()->connect_websocket(std::move(req)));
  const auto took = std::chrono::steady_clock::now() - start;
  // Runs on the io thread, which also uses these objects in the accept handler. Closing ends the
  // pending accept with an error, the handler starts no other, and run() is out of work, so the
  // join returns. This comes before the ASSERT because a failed ASSERT leaves the function, and
  // destroying a joinable thread terminates the program.
  asio::post(io, [&] { acceptor.close(); held.clear(); });
  silent.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "websocket connect timed out") << got.error().full();
  // The lower bound rules out an early failure; the upper one lies below the 10 s default, so the
  // request's own 300 ms must have applied.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST(BeastWebSocket, ACancelledReceiveLeavesTheConnectionWhole) {
  GatewayPeer peer;
  base::Runtime rt(2, 1);
  auto ws = connect(rt, peer.url());
  ASSERT_TRUE(ws.has_value()) << ws.error().full();
  auto seen = run(rt, receive_around_a_cancel(**ws, peer));
  EXPECT_EQ(seen, (std::vector<std::string>{"cancelled", "after the cancel", "close 1000"}));
}

TEST(BeastWebSocket, ADroppedConnectionIsAnError) {
  GatewayPeer peer;
  base::Runtime rt(2, 1);
  auto ws = connect(rt, peer.url());
  ASSERT_TRUE(ws.has_value()) << ws.error().full();
  ASSERT_TRUE(run(rt, (*ws)->send_binary(std::string(640, 'x'))).has_value());
  // A finished send does not mean that the peer has read the frame. Waiting for its count makes
  // the drop hit a connection that the peer has already registered.
  ASSERT_TRUE(peer.wait_until([](const auto& c) { return c.size() == 1 && c[0].binary_frames() == 1; }));
  peer.drop(0);
  auto m = run(rt, (*ws)->receive());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().full().starts_with("connection lost")) << m.error().full();
}

// A bare RFC 6455 server on loopback that keeps what the gateway peer's library hides: each
// upgrade's Sec-WebSocket-Key and each client frame's masking key.
class RawPeer {
 public:
  RawPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the wake-up connection, so serve() sees it when accept returns. The join
  // also needs any current client connection to have ended, so clients must be gone before the
  // peer is destroyed.
  ~RawPeer() {
    stop_ = true;
    // A blocking accept does not see its acceptor close: a last connection wakes it.
    boost::system::error_code ignored;
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/raw", acceptor_.local_endpoint().port()); }
  std::vector<std::string> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  std::vector<std::uint32_t> masks() {
    std::lock_guard lock(mu_);
    return masks_;
  }

 private:
  // The handshake answer of RFC 6455: SHA-1 over the key and the protocol's fixed GUID, in Base64.
  // The 20-byte digest gives 28 characters; EVP_EncodeBlock also writes a NUL that its return
  // value does not count.
  static std::string accept_for(const std::string& key) {
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  }

  // Handles one connection at a time with blocking calls, so the next client is answered after the
  // previous one has closed or failed.
  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      const auto at = head.find("Sec-WebSocket-Key: ");
      if (at == std::string::npos) continue;
      // The 19 skips "Sec-WebSocket-Key: ", so the key runs from there to the end of its header
      // line.
      const std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
      {
        std::lock_guard lock(mu_);
        keys_.push_back(key);
      }
      asio::write(s, asio::buffer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n"), ec);
      // read_until may read beyond the blank line; dropping just the head leaves any early frame
      // bytes at the front of the buffer.
      buf.consume(head.find("\r\n\r\n") + 4);
      // Client frames until the connection ends: FIN/opcode, masked length, masking key, payload.
      for (;;) {
        // Makes at least n bytes available from the front of the buffer. A read may bring in more,
        // which later calls use before they touch the socket.
        auto need = [&](std::size_t n) {
          if (buf.size() < n) asio::read(s, buf, asio::transfer_at_least(n - buf.size()), ec);
          return !ec && buf.size() >= n;
        };
        if (!need(2)) break;
        const auto* p = static_cast<const unsigned char*>(buf.data().data());
        // The top bit of the second byte is the mask flag, so it is cut off. An 8-byte payload
        // gives len 8 and header 2, and the whole frame takes 2 + 4 + 8 = 14 bytes.
        std::size_t len = p[1] & 0x7f;
        std::size_t header = 2;
        if (len == 126) header += 2;
        if (len == 127) header += 8;
        if (!need(header + 4)) break;
        // The read in need() can move the buffer's storage, so the pointer is taken again.
        p = static_cast<const unsigned char*>(buf.data().data());
        if (len == 126) len = (std::size_t{p[2]} << 8) | p[3];
        std::uint32_t mask = 0;
        // The key is copied in the machine's own byte order, which is enough because the masks are
        // only compared with each other.
        std::memcpy(&mask, p + header, 4);
        const bool close = (p[0] & 0x0f) == 8;
        if (!need(header + 4 + len)) break;
        buf.consume(header + 4 + len);
        if (close) break;
        std::lock_guard lock(mu_);
        masks_.push_back(mask);
      }
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::vector<std::string> keys_;
  std::vector<std::uint32_t> masks_;
  std::thread thread_;
};

TEST(BeastWebSocket, KeysAndMasksNeverRepeat) {
  RawPeer peer;
  base::Runtime rt(2, 1);
  constexpr std::size_t n = 1000;
  for (std::size_t i = 0; i < n; ++i) {
    auto ws = connect(rt, peer.url());
    ASSERT_TRUE(ws.has_value()) << i << ": " << ws.error().full();
    // The last connection carries the frames whose masks are counted.
    if (i + 1 < n) continue;
    for (std::size_t f = 0; f < n; ++f) ASSERT_TRUE(run(rt, (*ws)->send_binary(std::string(8, 'x'))).has_value());
    // The sends can finish before the peer has parsed the frames, so this polls for up to 5 s (500
    // waits of 10 ms).
    for (int tries = 0; tries < 500 && peer.masks().size() < n; ++tries) std::this_thread::sleep_for(10ms);
  }
  const auto keys = peer.keys();
  ASSERT_EQ(keys.size(), n);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), n);
  for (const auto& k : keys) EXPECT_EQ(k.size(), 24u) << k;  // 16 bytes in Base64
  const auto masks = peer.masks();
  ASSERT_EQ(masks.size(), n);
  EXPECT_EQ(std::set<std::uint32_t>(masks.begin(), masks.end()).size(), n);
}

}  // namespace
}  // namespace morvane::platform
