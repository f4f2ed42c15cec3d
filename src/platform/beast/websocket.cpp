// RFC 6455 client connections over TCP or TLS. Each connection lives on its own strand with one
// reader coroutine that moves every received message into a channel; receive() awaits that
// channel, so cancelling a receive never loses a message or disturbs the connection, and sends
// may run while the reader waits.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/channel.hpp"
#include "base/panic.hpp"
#include "platform/beast/network.hpp"
#include "platform/beast/tls.hpp"

// Beast asks this for every Sec-WebSocket-Key and every frame mask. Its own generator (left out
// of the build in beast_impl.cpp) gives the same blocks again within a few calls, so keys and
// masks repeat; these come from the operating system's cryptographic source, each call fresh.
namespace boost::beast::websocket::detail {

namespace {
std::uint32_t crypto_generate() {
  std::uint32_t v = 0;
  randombytes_buf(&v, sizeof v);
  return v;
}
}  // namespace

generator make_prng(bool) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) morvane::base::panic("libsodium failed to initialise");
  return &crypto_generate;
}

// Seeding has no meaning for a cryptographic source; kept for Beast's seed_prng.
std::uint32_t const* prng_seed(std::seed_seq*) {
  static const std::uint32_t unused[8] = {};
  return unused;
}

}  // namespace boost::beast::websocket::detail

namespace morvane::platform::beast {

namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
using Incoming = base::Result<WebSocketMessage>;

using Target = NetworkUrl;

base::Result<Target> parse_url(std::string_view url) { return parse_network_url(url, "ws", "wss"); }

// The stream-type-independent face of a connection.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Task<base::Status> write(bool text, std::string data) = 0;
  virtual Task<void> close_handshake() = 0;
  // Closes the transport at once; the reader then ends.
  virtual void shutdown() = 0;
};

template <class Next>
class ConnectionOn final : public Connection, public std::enable_shared_from_this<ConnectionOn<Next>> {
 public:
  template <class... A>
  explicit ConnectionOn(Strand strand, A&&... next_args)
      : strand_(strand), resolver_(strand), timer_(strand), ws_(strand, std::forward<A>(next_args)...) {}

  tcp::socket& lowest() { return boost::beast::get_lowest_layer(ws_); }

  // Resolve, connect, TLS, upgrade; bounded by the request's time-out.
  Task<base::Status> open(Target target, WebSocketRequest request) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto self = this->shared_from_this();
    timer_.expires_after(request.timeout);
    timer_.async_wait([self](const error_code& ec) {
      if (!ec) self->abort_connect();
    });
    struct CancelTimer {
      asio::steady_timer& t;
      ~CancelTimer() { t.cancel(); }
    } cancel_timer{timer_};

    auto [rec, endpoints] = co_await resolver_.async_resolve(target.host, target.port, tok);
    if (rec) co_return base::fail(io_error(rec, fmt::format("resolving {}", target.host)));
    if (timed_out_) co_return base::fail("websocket connect timed out");
    auto [cec, ep] = co_await asio::async_connect(lowest(), endpoints, tok);
    if (cec) co_return base::fail(io_error(cec, fmt::format("connecting to {}:{}", target.host, target.port)));
    // Each 20 ms audio frame must leave at once, not wait behind a delayed ACK.
    error_code ignored;
    lowest().set_option(tcp::no_delay(true), ignored);

    if constexpr (std::is_same_v<Next, asio::ssl::stream<tcp::socket>>) {
      auto& tls = ws_.next_layer();
      if (auto ready = prepare_client_tls(tls, target.host); !ready) co_return base::fail(ready.error());
      if (auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tok); hec) {
        co_return base::fail(io_error(hec, "TLS handshake"));
      }
    }

    // Exactly the opening-handshake headers, in a fixed order, then the caller's; no User-Agent.
    ws_.set_option(websocket::stream_base::decorator([extra = request.headers](websocket::request_type& req) {
      std::string host(req[http::field::host]);
      std::string key(req[http::field::sec_websocket_key]);
      for (auto f : {http::field::host, http::field::upgrade, http::field::connection, http::field::sec_websocket_key,
                     http::field::sec_websocket_version, http::field::user_agent}) {
        req.erase(f);
      }
      req.set(http::field::host, host);
      req.set(http::field::connection, "Upgrade");
      req.set(http::field::upgrade, "websocket");
      req.set(http::field::sec_websocket_version, "13");
      req.set(http::field::sec_websocket_key, key);
      for (const auto& [k, v] : extra) req.insert(k, v);
    }));
    websocket::response_type res;
    if (auto [wec] = co_await ws_.async_handshake(res, target.host_header, target.path, tok); wec) {
      if (wec == websocket::error::upgrade_declined && !timed_out_) {
        co_return base::failf("websocket upgrade refused with status {}", res.result_int());
      }
      co_return base::fail(io_error(wec, "websocket handshake"));
    }
    if (timed_out_) co_return base::fail("websocket connect timed out");
    co_return base::Status{};
  }

  // Runs on the strand until the connection ends; the last item is a close message or an error.
  Task<void> read_loop(base::Sender<Incoming> inbox) {
    auto self = this->shared_from_this();
    auto tok = asio::as_tuple(asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, tok);
      if (ec == websocket::error::closed) {
        WebSocketMessage m;
        m.kind = WebSocketMessage::Kind::close;
        m.close_code = static_cast<std::uint16_t>(ws_.reason().code);
        m.data = std::string(ws_.reason().reason.c_str());
        inbox.send(std::move(m));
        co_return;
      }
      if (ec) {
        inbox.send(base::fail(base::Error::from_code(ec).context("connection lost")));
        co_return;
      }
      WebSocketMessage m;
      m.kind = ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
      m.data = boost::beast::buffers_to_string(buffer.data());
      buffer.consume(n);
      if (!inbox.send(std::move(m))) co_return;  // nobody will receive any more
    }
  }

  // A cancelled send gives the connection up: the transport is shut, so a write that a peer
  // stopped reading from ends with an error instead of waiting for ever. The cancellation is not
  // handed on to the write on the connection's strand: forwarding it across strands races the
  // write's own completion.
  Task<base::Status> write(bool text, std::string data) override {
    auto self = this->shared_from_this();
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const bool cancellable = cs.slot().is_connected();
    if (cancellable) cs.slot().assign([self](asio::cancellation_type) { self->shutdown(); });
    auto st = co_await asio::co_spawn(strand_, write_on_strand(self, text, std::move(data)),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (cancellable) cs.slot().clear();
    co_return st;
  }

  Task<void> close_handshake() override {
    co_await asio::co_spawn(strand_, close_on_strand(this->shared_from_this()), asio::use_awaitable);
  }

  void shutdown() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      error_code ignored;
      self->lowest().shutdown(tcp::socket::shutdown_both, ignored);
      self->lowest().close(ignored);
    });
  }

 private:
  // Coroutines take their state by value: the frame, not a lambda object, keeps it alive.
  static Task<base::Status> write_on_strand(std::shared_ptr<ConnectionOn> self, bool text, std::string data) {
    self->ws_.text(text);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(base::Error::from_code(ec).context("sending a websocket message"));
    co_return base::Status{};
  }

  static Task<void> close_on_strand(std::shared_ptr<ConnectionOn> self) {
    co_await self->ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }

  void abort_connect() {
    timed_out_ = true;
    resolver_.cancel();
    error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

  base::Error io_error(const error_code& ec, std::string what) const {
    if (timed_out_) return base::Error("websocket connect timed out");
    return base::Error::from_code(ec).context(std::move(what));
  }

  Strand strand_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  websocket::stream<Next, false> ws_;
  bool timed_out_ = false;
};

class BeastWebSocket final : public WebSocket {
 public:
  BeastWebSocket(std::shared_ptr<Connection> conn, base::Receiver<Incoming> inbox)
      : conn_(std::move(conn)), inbox_(std::move(inbox)) {}
  // Dropping the connection closes the transport without a close handshake.
  ~BeastWebSocket() override { conn_->shutdown(); }

  Task<base::Status> send_text(std::string text) override { return conn_->write(true, std::move(text)); }
  Task<base::Status> send_binary(std::string bytes) override { return conn_->write(false, std::move(bytes)); }

  Task<base::Result<WebSocketMessage>> receive() override {
    if (ended_) co_return base::fail("connection closed");
    auto item = co_await inbox_.recv();
    if (!item) {
      ended_ = true;
      co_return base::fail("connection closed");
    }
    if (!*item || (*item)->kind == WebSocketMessage::Kind::close) ended_ = true;
    co_return std::move(*item);
  }

  Task<void> close() override {
    try {
      co_await conn_->close_handshake();
    } catch (const std::exception&) {
      // Closing is best effort; the transport is shut below either way.
    }
    conn_->shutdown();
  }

 private:
  std::shared_ptr<Connection> conn_;
  base::Receiver<Incoming> inbox_;
  bool ended_ = false;
};

template <class Next, class... A>
Task<base::Result<std::unique_ptr<WebSocket>>> open_on(Strand strand, Target target, WebSocketRequest request,
                                                       A&&... next_args) {
  auto conn = std::make_shared<ConnectionOn<Next>>(strand, std::forward<A>(next_args)...);
  base::Status st;
  try {
    st = co_await asio::co_spawn(strand, conn->open(std::move(target), std::move(request)), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    st = base::fail(base::Error::from_code(e.code()));
  }
  if (!st) {
    conn->shutdown();
    co_return std::unexpected(std::move(st.error()));
  }
  auto [tx, rx] = base::make_channel<Incoming>();
  asio::co_spawn(strand, conn->read_loop(std::move(tx)), asio::detached);
  co_return std::make_unique<BeastWebSocket>(conn, std::move(rx));
}

}  // namespace

Task<base::Result<std::unique_ptr<WebSocket>>> BeastNetwork::connect_websocket(WebSocketRequest request) {
  auto target = parse_url(request.url);
  if (!target) co_return base::fail(std::move(target.error()));
  for (const auto& [k, v] : request.headers) {
    if (!valid_request_header(k, v)) co_return base::fail("invalid request header");
  }
  auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  if (target->tls) {
    co_return co_await open_on<asio::ssl::stream<tcp::socket>>(strand, std::move(*target), std::move(request),
                                                                 client_tls_context());
  }
  co_return co_await open_on<tcp::socket>(strand, std::move(*target), std::move(request));
}

std::shared_ptr<platform::Network> make_network() { return std::make_shared<BeastNetwork>(); }

}  // namespace morvane::platform::beast
