/*
 * Runs a scripted WebSocket server on one io_context thread. The accept loop wraps each TCP
 * connection in a session, over a plain or a TLS stream; the session records the upgrade request,
 * takes a script, then reads frames and answers as the script says. Connection records, session
 * pointers and scripts are shared with the calling threads under one mutex, while sockets and
 * outboxes are touched on the io thread alone. That is why the public methods that act on a
 * connection post their work instead of doing it directly.
 */
#include "peers/gateway/gateway_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/panic.hpp"
#include "peers/common/test_pki.hpp"

namespace morvane::testpeers {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Parsing runs with exceptions off, so malformed text gives a discarded value that is not an
// object. That case, a missing "type" and a "type" that is not a string all give an empty string.
std::string type_of(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("type");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Hides the stream type, so plain and TLS sessions fit in one list. The calls take no lock and
// must be made on the io thread.
class Session {
 public:
  virtual ~Session() = default;
  virtual void queue(bool text, std::string data) = 0;
  virtual void drop() = 0;
  virtual void close() = 0;
};

}  // namespace

// Sessions, the accept loop and the thread's lambda each hold a shared_ptr to this, so it outlives
// the GatewayPeer handle until they are done. `mu` guards `conns`, `sessions`, `scripts` and
// `fallback`.
struct GatewayPeer::Impl : std::enable_shared_from_this<GatewayPeer::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<PeerConnection> conns;
  // Runs parallel to `conns`: the same index means the same connection. The pointers are weak
  // because a session holds the peer, and its own coroutines decide how long it lives.
  std::vector<std::weak_ptr<Session>> sessions;
  std::deque<GatewayScript> scripts;
  GatewayScript fallback;

  // Both vectors grow under one lock and entries are not removed later, so the returned index
  // stays valid for both.
  std::size_t add_connection(std::weak_ptr<Session> s) {
    std::lock_guard lock(mu);
    conns.emplace_back();
    sessions.push_back(std::move(s));
    cv.notify_all();
    return conns.size() - 1;
  }
  // A queued script serves one connection and is moved out; the fallback is copied, so it can
  // serve again.
  GatewayScript take_script() {
    std::lock_guard lock(mu);
    if (scripts.empty()) return fallback;
    auto s = std::move(scripts.front());
    scripts.pop_front();
    return s;
  }
  // `f` runs with `mu` held, so it must not call anything here that locks again. The notification
  // makes wait_until() test its predicate after each change.
  template <class F>
  void update(std::size_t i, F f) {
    std::lock_guard lock(mu);
    f(conns[i]);
    cv.notify_all();
  }
  // Null for an index not seen yet and for a session that is gone; the callers then do nothing.
  std::shared_ptr<Session> session(std::size_t i) {
    std::lock_guard lock(mu);
    return i < sessions.size() ? sessions[i].lock() : nullptr;
  }

  Task<void> accept_loop();
};

namespace {

// `Next` is the layer below the WebSocket, either a TCP socket or a TLS stream over one. The
// members need no lock because one thread runs the io_context.
template <class Next>
class SessionOn final : public Session, public std::enable_shared_from_this<SessionOn<Next>> {
 public:
  template <class... A>
  SessionOn(std::shared_ptr<GatewayPeer::Impl> peer, A&&... next_args)
      : peer_(std::move(peer)), ws_(std::forward<A>(next_args)...), stall_(peer_->io) {}

  // Kept apart from the constructor because weak_from_this() and shared_from_this() need a
  // shared_ptr that already owns the object. Registering first sets `index_` before run() uses it.
  void start() {
    index_ = peer_->add_connection(this->weak_from_this());
    asio::co_spawn(peer_->io, run(this->shared_from_this()), asio::detached);
  }

  // With no writer active this starts one on whatever the outbox holds, even nothing, and it goes
  // on to the close frame.
  void close() override {
    close_after_writes_ = true;
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(peer_->io, write_loop(this->shared_from_this()), asio::detached);
  }

  // Beast allows one write at a time on a stream, so frames wait in the outbox for a single
  // writer. `writing_` is set before the spawn, so another call in the meantime only adds to the
  // outbox.
  void queue(bool text, std::string data) override {
    outbox_.emplace_back(text, std::move(data));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(peer_->io, write_loop(this->shared_from_this()), asio::detached);
  }

  // Closing the socket ends pending reads and writes with an error. The stall timer does not
  // depend on the socket, so it needs its own cancel.
  void drop() override {
    error_code ignored;
    auto& s = boost::beast::get_lowest_layer(ws_);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
    stall_.cancel();
  }

 private:
  Task<void> write_loop([[maybe_unused]] std::shared_ptr<SessionOn> self) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    while (!outbox_.empty()) {
      // The message moves into the coroutine before the wait, because asio::buffer only refers to
      // the bytes and they must live until the write completes.
      auto [text, data] = std::move(outbox_.front());
      outbox_.pop_front();
      ws_.text(text);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(data), tok);
      // After a failed write the remaining frames cannot be delivered and are thrown away.
      if (ec) {
        outbox_.clear();
        break;
      }
    }
    if (close_after_writes_) {
      close_after_writes_ = false;
      co_await ws_.async_close(websocket::close_code::normal, tok);
    }
    writing_ = false;
  }

  void ended() {
    peer_->update(index_, [](PeerConnection& c) { c.ended = true; });
  }

  // Carries a connection from handshake to end. Each way out goes through ended(), so a test
  // waiting for `ended` is woken after a refusal or a failed handshake too.
  Task<void> run([[maybe_unused]] std::shared_ptr<SessionOn> self) {  // self: keeps the session alive
    auto tok = asio::as_tuple(asio::use_awaitable);
    // A plain TCP socket has no async_handshake, so this branch must be left out at compile time
    // for it.
    if constexpr (std::is_same_v<Next, asio::ssl::stream<tcp::socket>>) {
      if (auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server, tok); ec) {
        ended();
        co_return;
      }
    }
    boost::beast::flat_buffer buffer;
    // The request is read here and not by async_accept, so it can be recorded, and refused with a
    // plain HTTP answer, before any upgrade. async_accept later gets the parsed request.
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(ws_.next_layer(), buffer, req, tok); ec) {
      ended();
      co_return;
    }
    peer_->update(index_, [&](PeerConnection& c) {
      c.method = std::string(req.method_string());
      c.target = std::string(req.target());
      for (const auto& f : req) c.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    });
    // Taken only after the request has been read, so a connection that fails in the TLS handshake
    // uses up no script.
    script_ = peer_->take_script();
    if (script_.refuse_status != 0) {
      // 11 is Beast's notation for HTTP/1.1. prepare_payload() must follow the body, as it derives
      // Content-Length from it: 7 for "refused".
      http::response<http::string_body> res{static_cast<http::status>(script_.refuse_status), 11};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(ws_.next_layer(), res, tok);
      drop();
      ended();
      co_return;
    }
    if (auto [ec] = co_await ws_.async_accept(req, tok); ec) {
      ended();
      co_return;
    }
    peer_->update(index_, [](PeerConnection& c) { c.upgraded = true; });
    if (script_.drop_on_open) {
      drop();
      ended();
      co_return;
    }
    std::size_t binaries = 0;
    for (;;) {
      // A fresh buffer for each message, since async_read appends and an old one would still hold
      // earlier frames.
      boost::beast::flat_buffer frame;
      auto [ec, n] = co_await ws_.async_read(frame, tok);
      if (ec) break;
      PeerFrame f{ws_.got_text(), boost::beast::buffers_to_string(frame.data()), std::chrono::steady_clock::now()};
      // Recorded before any answer is queued, so once a client sees the reply, the frame that
      // caused it is already in `frames`.
      peer_->update(index_, [&](PeerConnection& c) { c.frames.push_back(f); });
      if (f.text) {
        auto type = type_of(f.data);
        if (type == "session.start" && script_.send_ready) {
          queue(true, ready_message());
          for (const auto& t : script_.after_ready) queue(true, t);
        } else if (type == "audio.commit") {
          for (const auto& t : script_.after_commit) queue(true, t);
        } else if (type == "session.end" && script_.closed_on_end) {
          queue(true, closed_message("client ended"));
        }
        continue;
      }
      // Counts from 1 and ignores text frames. With `after_frames` {2, "a"} and {2, "b"}, the
      // second binary frame queues "a" and then "b"; an entry for 0 never matches.
      ++binaries;
      for (const auto& [after, t] : script_.after_frames) {
        if (after == binaries) queue(true, t);
      }
      if (script_.drop_after_frames && *script_.drop_after_frames == binaries) {
        drop();
        break;
      }
      if (script_.stall_after_frames && *script_.stall_after_frames == binaries) {
        // A timer set to the largest time point does not expire, so the wait lasts until drop()
        // cancels it. Meanwhile nothing is read, but queued frames can still be sent.
        stall_.expires_at(asio::steady_timer::time_point::max());
        co_await stall_.async_wait(tok);
        break;
      }
    }
    ended();
  }

  std::shared_ptr<GatewayPeer::Impl> peer_;
  // `false` leaves out support for permessage-deflate compression.
  websocket::stream<Next, false> ws_;
  asio::steady_timer stall_;
  std::size_t index_ = 0;
  GatewayScript script_;
  std::deque<std::pair<bool, std::string>> outbox_;
  bool writing_ = false;
  bool close_after_writes_ = false;
};

}  // namespace

// Any accept error ends the loop, which is how closing the acceptor in the destructor stops it.
// The local `s` may go out of scope because the session's coroutine holds its own reference.
Task<void> GatewayPeer::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      auto s = std::make_shared<SessionOn<asio::ssl::stream<tcp::socket>>>(self, std::move(socket), *tls);
      s->start();
    } else {
      auto s = std::make_shared<SessionOn<tcp::socket>>(self, std::move(socket));
      s->start();
    }
  }
}

std::vector<std::string> PeerConnection::texts() const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.text) out.push_back(f.data);
  }
  return out;
}

std::vector<std::string> PeerConnection::binaries() const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (!f.text) out.push_back(f.data);
  }
  return out;
}

std::size_t PeerConnection::binary_frames() const {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.text ? 0 : 1;
  return n;
}

// Keeps an empty string for a text frame without a usable type, so entry i here belongs to entry i
// of texts().
std::vector<std::string> PeerConnection::types() const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.text) out.push_back(type_of(f.data));
  }
  return out;
}

std::vector<std::string> PeerConnection::texts_of(std::string_view type) const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.text && type_of(f.data) == type) out.push_back(f.data);
  }
  return out;
}

std::string ready_message(std::string_view session_id, std::uint32_t keyterms_applied) {
  return nlohmann::json{{"type", "session.ready"},
                        {"sessionId", session_id},
                        {"provider", "morvane"},
                        {"keytermsApplied", keyterms_applied}}
      .dump();
}

std::string partial_message(std::uint64_t seq, std::string_view text) {
  return nlohmann::json{{"type", "transcript.partial"}, {"seq", seq}, {"text", text}}.dump();
}

std::string final_message(std::uint64_t seq, std::string_view text, bool delete_last) {
  return nlohmann::json{{"type", "transcript.final"},
                        {"seq", seq},
                        {"text", text},
                        {"rawText", text},
                        {"commands", nlohmann::json::array()},
                        {"deleteLast", delete_last},
                        {"latencyMs", {{"provider", 120}, {"postproc", 8}}}}
      .dump();
}

std::string error_message(std::string_view code, std::string_view message, bool retryable) {
  return nlohmann::json{{"type", "session.error"}, {"code", code}, {"message", message}, {"retryable", retryable}}
      .dump();
}

std::string closed_message(std::string_view reason) {
  return nlohmann::json{{"type", "session.closed"}, {"reason", reason}}.dump();
}

// Port 0 lets the system choose a free port, which is read back once bound. The acceptor listens
// before the constructor returns, so a client may connect to url() at once.
GatewayPeer::GatewayPeer(Options options) : impl_(std::make_shared<Impl>()), tls_(options.tls) {
  if (tls_) impl_->tls = server_tls_context(process_test_pki());
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] {
    base::catch_panics([&] { impl->io.run(); });
  });
}

GatewayPeer::~GatewayPeer() {
  // Closing the acceptor and every socket ends each pending operation, so the io_context runs
  // out of work and its thread ends with no session left holding the peer.
  asio::post(impl_->io, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
    // Strong pointers are collected under the lock and keep the sessions alive while drop() runs
    // without it.
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(impl->mu);
      for (auto& w : impl->sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->drop();
  });
  impl_->thread.join();
}

std::string GatewayPeer::url() const {
  return tls_ ? "wss://localhost:" + std::to_string(port_) + "/v1/stream"
              : "ws://127.0.0.1:" + std::to_string(port_) + "/v1/stream";
}

void GatewayPeer::push_script(GatewayScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(script));
}

void GatewayPeer::set_default_script(GatewayScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(script);
}

// Swapping with an empty vector frees the memory, which clear() would keep. Resetting the weak
// pointer matters too: make_shared puts object and count in one block, freed only when the last
// weak pointer goes.
void GatewayPeer::forget_ended() {
  std::lock_guard lock(impl_->mu);
  for (std::size_t i = 0; i < impl_->conns.size(); ++i) {
    if (!impl_->conns[i].ended) continue;
    std::vector<PeerFrame>().swap(impl_->conns[i].frames);
    impl_->sessions[i].reset();
  }
}

std::vector<PeerConnection> GatewayPeer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns;
}

// `pred` runs with `mu` held, so it must use its argument and not call connections() or other
// locking methods. On a timeout the result is the predicate's last value.
bool GatewayPeer::wait_until(const std::function<bool(const std::vector<PeerConnection>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->conns); });
}

// The session is looked up when the posted work runs; if it is gone by then, the text is dropped
// silently.
void GatewayPeer::send_text(std::size_t index, std::string text) {
  asio::post(impl_->io, [impl = impl_, index, text = std::move(text)]() mutable {
    if (auto s = impl->session(index)) s->queue(true, std::move(text));
  });
}

void GatewayPeer::send_binary(std::size_t index, std::string bytes) {
  asio::post(impl_->io, [impl = impl_, index, bytes = std::move(bytes)]() mutable {
    if (auto s = impl->session(index)) s->queue(false, std::move(bytes));
  });
}

void GatewayPeer::close(std::size_t index) {
  asio::post(impl_->io, [impl = impl_, index] {
    if (auto s = impl->session(index)) s->close();
  });
}

void GatewayPeer::drop(std::size_t index) {
  asio::post(impl_->io, [impl = impl_, index] {
    if (auto s = impl->session(index)) s->drop();
  });
}

}  // namespace morvane::testpeers
