#include "stream/stream.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>

#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/panic.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "platform/net.hpp"

namespace morvane::stream {
namespace {

using namespace std::chrono_literals;
using platform::WebSocket;
using platform::WebSocketMessage;

constexpr std::uint32_t max_attempts = 10;
constexpr base::Duration first_backoff = 250ms;
constexpr base::Duration max_backoff = 5s;
constexpr base::Duration ending_wait = 2s;
using base::Overloaded;

// Everything the task waits for arrives through one queue: input messages, items from the
// current connection and back-off / ending deadlines. Racing separate waits against each other
// could complete both and drop the loser's value; a single queue never loses an item.
struct InputItem {
  std::optional<StreamInput> value;  // nullopt: every input sender is gone
};
struct ConnItem {
  std::uint64_t connection;
  base::Result<WebSocketMessage> item;
};
struct DeadlineItem {
  std::uint64_t id;
};
// One send on a connection has completed (or failed).
struct SentItem {
  std::uint64_t connection;
  base::Status status;
};
using Wake = std::variant<InputItem, ConnItem, DeadlineItem, SentItem>;

// Stops a helper coroutine. Shared with the helper's completion handler, so the signal outlives
// both sides; `done` keeps a completed helper from being signalled. Touched on the strand only.
struct Helper {
  asio::cancellation_signal signal;
  bool done = false;
  bool stopped = false;
  void stop() {
    stopped = true;
    if (!done) signal.emit(asio::cancellation_type::terminal);
  }
};

// Coroutine bodies are free functions taking everything by value: a coroutine lambda keeps its
// captures in the lambda object, which does not live as long as the coroutine frame.
template <class Body, class... Args>
std::shared_ptr<Helper> spawn_helper(const asio::any_io_executor& ex, Body body, Args... args) {
  auto h = std::make_shared<Helper>();
  asio::co_spawn(ex, body(h, std::move(args)...),
                 asio::bind_cancellation_slot(h->signal.slot(), [h](std::exception_ptr) { h->done = true; }));
  return h;
}

Task<void> pump_input(std::shared_ptr<Helper> self, std::shared_ptr<base::Receiver<StreamInput>> in,
                      base::Sender<Wake> tx) {
  for (;;) {
    if (self->stopped) co_return;
    auto v = co_await in->recv();
    if (self->stopped) co_return;
    bool closed = !v.has_value();
    tx.send(InputItem{std::move(v)});
    if (closed) co_return;
  }
}

Task<void> pump_connection(std::shared_ptr<Helper> self, std::shared_ptr<WebSocket> ws, std::uint64_t id,
                           base::Sender<Wake> tx) {
  for (;;) {
    auto r = co_await ws->receive();
    if (self->stopped) co_return;
    bool last = !r || r->kind == WebSocketMessage::Kind::close;
    tx.send(ConnItem{id, std::move(r)});
    if (last) co_return;
  }
}

// One message at a time leaves through this helper, so the task itself never waits on a send: a
// connection whose peer stopped reading stalls only here, and Cancel and End are still taken.
Task<void> write_message(std::shared_ptr<Helper> self, std::shared_ptr<WebSocket> ws, bool text, std::string data,
                         std::uint64_t id, base::Sender<Wake> tx) {
  // (Not a conditional expression of two co_awaits: GCC 12 destroys its temporaries wrongly.)
  base::Status st;
  if (text) {
    st = co_await ws->send_text(std::move(data));
  } else {
    st = co_await ws->send_binary(std::move(data));
  }
  if (self->stopped) co_return;
  tx.send(SentItem{id, std::move(st)});
}

Task<void> fire_deadline(std::shared_ptr<Helper>, std::shared_ptr<base::Clock> clock, base::SteadyTime deadline,
                         std::uint64_t id, base::Sender<Wake> tx) {
  co_await clock->sleep_until(deadline);
  tx.send(DeadlineItem{id});
}

// Outcome of one phase of the task.
enum class Next : std::uint8_t { connect, stream, finish };

class GatewayStream {
 public:
  GatewayStream(StreamParams params, asio::any_io_executor strand)
      : p_(std::move(params)), strand_(std::move(strand)) {
    auto [tx, rx] = base::make_channel<Wake>();
    wake_tx_ = std::move(tx);
    wake_rx_ = std::move(rx);
    input_ = std::make_shared<base::Receiver<StreamInput>>(std::move(p_.input));
    base::expect(p_.network != nullptr && p_.clock != nullptr, "gateway stream has a network and a clock");
  }

  GatewayStream(const GatewayStream&) = delete;
  GatewayStream& operator=(const GatewayStream&) = delete;
  // Also reached when the task is aborted from outside: no helper may outlive it waiting.
  ~GatewayStream() {
    disarm_deadline();
    release_connection();
    if (input_pump_) input_pump_->stop();
    input_->close();
  }

  Task<void> run() {
    start_input_pump();
    Next next = Next::connect;
    while (next == Next::connect) {
      auto ws = co_await connect_gateway();
      if (!ws) {
        next = co_await failed_attempt(ws.error());
        continue;
      }
      open_connection(std::move(*ws));
      next = co_await start_session();
      if (next == Next::stream) next = co_await streaming();
    }
    finish();
  }

 private:
  // ---- helpers on the strand -----------------------------------------------------------

  void start_input_pump() { input_pump_ = spawn_helper(strand_, pump_input, input_, wake_tx_); }

  void open_connection(std::shared_ptr<WebSocket> ws) {
    ws_ = ws;
    ready_seen_ = false;
    conn_pump_ = spawn_helper(strand_, pump_connection, std::move(ws), ++connection_id_, wake_tx_);
  }

  // Drops the connection without a close handshake: the reader lets go of its reference and the
  // transport is shut when the last one is gone.
  void release_connection() {
    if (conn_pump_) conn_pump_->stop();
    conn_pump_.reset();
    // A send still under way is abandoned with its connection.
    if (writer_) writer_->stop();
    writer_.reset();
    outbox_.clear();
    outbox_audio_samples_ = 0;
    ws_.reset();
  }

  // ---- sending -------------------------------------------------------------------------------

  void queue_text(std::string text) {
    outbox_.push_back(Outgoing{true, std::move(text), 0});
    write_next();
  }

  // Audio waiting to be sent stays within the replay limit: past it the oldest waiting frames
  // go, as they go from the replay buffer.
  void queue_audio(const AudioChunk& samples) {
    outbox_.push_back(Outgoing{false, pcm16_to_le_bytes(samples), samples.size()});
    outbox_audio_samples_ += samples.size();
    const std::size_t first_waiting = writer_ ? 1 : 0;
    for (std::size_t i = first_waiting; outbox_audio_samples_ > pending_audio_limit && i < outbox_.size();) {
      if (outbox_[i].audio_samples == 0) {
        ++i;
        continue;
      }
      outbox_audio_samples_ -= outbox_[i].audio_samples;
      outbox_.erase(outbox_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    write_next();
  }

  void queue_commit() {
    outbox_.push_back(Outgoing{true, encode_client_message(commit_now()), 0});
    write_next();
  }

  void write_next() {
    if (writer_ || outbox_.empty() || !ws_) return;
    const Outgoing& m = outbox_.front();
    writer_ = spawn_helper(strand_, write_message, ws_, m.text, m.data, connection_id_, wake_tx_);
  }

  // False when the connection failed under the send.
  bool on_sent(const SentItem& s) {
    writer_.reset();
    if (!s.status) return false;
    if (!outbox_.empty()) {
      outbox_audio_samples_ -= outbox_.front().audio_samples;
      outbox_.pop_front();
    }
    write_next();
    return true;
  }

  bool is_current(const SentItem& s) const { return ws_ && writer_ && s.connection == connection_id_; }

  void arm_deadline(base::SteadyTime deadline) {
    if (timer_) timer_->stop();
    timer_ = spawn_helper(strand_, fire_deadline, p_.clock, deadline, ++deadline_id_, wake_tx_);
  }

  void disarm_deadline() {
    if (timer_) timer_->stop();
    timer_.reset();
  }

  void emit(StreamEvent e) { p_.events.send(std::move(e)); }

  Task<Wake> next_wake() {
    auto w = co_await wake_rx_.recv();
    // The task holds a sender itself, so the queue never reads as closed.
    base::expect(w.has_value(), "stream wake queue stays open");
    co_return std::move(*w);
  }

  bool is_current(const ConnItem& c) const { return ws_ && c.connection == connection_id_; }

  // ---- connecting ------------------------------------------------------------------------

  Task<base::Result<std::shared_ptr<WebSocket>>> connect_gateway() {
    auto url = base::Url::parse(p_.url);
    if (!url) co_return std::unexpected(std::move(url.error()).context("invalid gateway URL"));
    if (url->scheme() == "ws" && !url->is_loopback()) {
      // The bearer token must never cross the network in the clear.
      co_return base::fail(base::Error("plain ws:// is allowed only to a loopback host; use wss://")
                               .context("invalid gateway URL"));
    }
    std::string auth = "Bearer " + p_.token;
    if (!platform::valid_header_value(auth)) {
      co_return base::fail(base::Error("failed to parse header value").context("invalid auth token for header"));
    }
    if (url->scheme() != "ws" && url->scheme() != "wss") {
      co_return base::fail(
          base::Error(fmt::format("unsupported URL scheme \"{}\"", url->scheme())).context("gateway connect failed"));
    }
    platform::WebSocketRequest req;
    req.url = p_.url;
    req.headers = {{"Authorization", std::move(auth)}};
    auto ws = co_await p_.network->connect_websocket(std::move(req));
    if (!ws) co_return std::unexpected(std::move(ws.error()).context("gateway connect failed"));
    co_return std::shared_ptr<WebSocket>(std::move(*ws));
  }

  Task<Next> failed_attempt(const base::Error& error) {
    ++attempts_;
    log::warn(log_target, "gateway connect attempt {} failed: {:#}", attempts_, error);
    if (attempts_ >= max_attempts) {
      emit(StreamEvent::Error{"PROVIDER_UNAVAILABLE", "gateway unreachable", false});
      co_return Next::finish;
    }
    emit(StreamEvent::Reconnecting{});
    co_return co_await wait_backoff();
  }

  Task<Next> wait_backoff() {
    arm_deadline(p_.clock->now() + backoff_);
    std::uint64_t id = deadline_id_;
    for (;;) {
      Wake w = co_await next_wake();
      if (auto* in = std::get_if<InputItem>(&w)) {
        if (!in->value) co_return Next::finish;
        bool end = std::visit(Overloaded{
                                  [&](StreamInput::Audio& a) {
                                    push_pending_audio(pending_, std::move(a.samples));
                                    return false;
                                  },
                                  [&](StreamInput::Commit&) {
                                    committed_ = true;
                                    return false;
                                  },
                                  [&](StreamInput::Cancel&) {
                                    clear_pending_audio(pending_);
                                    committed_ = false;
                                    return false;
                                  },
                                  [&](StreamInput::End&) { return true; },
                              },
                              in->value->value);
        if (end) co_return Next::finish;
      } else if (auto* d = std::get_if<DeadlineItem>(&w); d && d->id == id) {
        timer_.reset();
        backoff_ = std::min(backoff_ * 2, max_backoff);
        co_return Next::connect;
      }
    }
  }

  // A connection that is lost before the gateway confirmed the session counts as a failed
  // attempt: a gateway that accepts and drops every connection is backed off like one that
  // refuses, instead of being redialled (and sent the whole replay) in a tight loop.
  Task<Next> connection_lost(std::optional<base::Error> cause = std::nullopt) {
    release_connection();
    if (!ready_seen_) {
      base::Error error("gateway connection lost before session ready");
      if (cause) error = std::move(*cause).context("gateway connection lost before session ready");
      co_return co_await failed_attempt(error);
    }
    emit(StreamEvent::Reconnecting{});
    co_return Next::connect;
  }

  // ---- one connection ----------------------------------------------------------------------

  Task<Next> start_session() {
    SessionStart start;
    start.session_id = base::uuid_v4();
    start.language = p_.language;
    start.mode = p_.mode;
    start.style = p_.style;
    start.app_category = p_.app_category;
    start.interim_results = p_.interim_results;
    start.keyterms.assign(p_.keyterms.begin(),
                          p_.keyterms.begin() + static_cast<std::ptrdiff_t>(std::min(p_.keyterms.size(), max_keyterms)));
    start.snippets = p_.snippets;
    queue_text(encode_client_message(start));
    for (const auto& chunk : pending_.chunks) queue_audio(chunk);
    if (committed_) queue_commit();
    co_return Next::stream;
  }

  AudioCommit commit_now() const {
    return AudioCommit{static_cast<std::uint64_t>(std::max<std::int64_t>(0, p_.clock->unix_millis()))};
  }

  // Waits (at most the ending wait) until what is queued has left; the connection is given up
  // after it either way.
  Task<void> drain_outbox() {
    arm_deadline(p_.clock->now() + ending_wait);
    std::uint64_t id = deadline_id_;
    while (writer_) {
      Wake w = co_await next_wake();
      if (auto* d = std::get_if<DeadlineItem>(&w); d && d->id == id) break;
      if (auto* s = std::get_if<SentItem>(&w); s && is_current(*s) && !on_sent(*s)) break;
    }
    disarm_deadline();
  }

  // Returns connect after a lost connection, finish otherwise.
  Task<Next> streaming() {
    for (;;) {
      Wake w = co_await next_wake();
      if (auto* in = std::get_if<InputItem>(&w)) {
        if (!in->value) {
          queue_text(encode_client_message(SessionEnd{}));
          co_await drain_outbox();
          co_return Next::finish;
        }
        auto& v = in->value->value;
        if (auto* a = std::get_if<StreamInput::Audio>(&v)) {
          queue_audio(a->samples);
          push_pending_audio(pending_, std::move(a->samples));
        } else if (std::holds_alternative<StreamInput::Commit>(v)) {
          committed_ = true;
          queue_commit();
        } else if (std::holds_alternative<StreamInput::Cancel>(v)) {
          clear_pending_audio(pending_);
          committed_ = false;
          queue_text(encode_client_message(SessionCancel{}));
        } else {
          queue_text(encode_client_message(SessionEnd{}));
          co_await ending_wait_phase();
          co_return Next::finish;
        }
      } else if (auto* s = std::get_if<SentItem>(&w); s && is_current(*s)) {
        if (!on_sent(*s)) {
          if (ready_seen_) log::warn(log_target, "gateway stream error: {}", s->status.error());
          co_return co_await connection_lost(s->status.error());
        }
      } else if (auto* c = std::get_if<ConnItem>(&w); c && is_current(*c)) {
        if (!c->item) {
          // Before "session.ready" the loss is reported as the failed attempt it counts as.
          if (ready_seen_) log::warn(log_target, "gateway stream error: {}", c->item.error());
          co_return co_await connection_lost(std::move(c->item.error()));
        }
        auto& msg = *c->item;
        if (msg.kind == WebSocketMessage::Kind::close) co_return co_await connection_lost();
        if (msg.kind != WebSocketMessage::Kind::text) continue;
        auto decoded = decode_server_message(msg.data);
        if (!decoded) {
          log::debug(log_target, "ignoring unparseable server message: {}", decoded.error());
          continue;
        }
        if (!handle_server_message(*decoded)) co_return Next::finish;
      }
    }
  }

  // False when the session is over (a fatal gateway error).
  bool handle_server_message(const ServerMessage& message) {
    return std::visit(
        Overloaded{
            [&](const SessionReady& m) {
              log::debug(log_target, "session ready", {{"keyterms_applied", m.keyterms_applied}});
              attempts_ = 0;
              backoff_ = first_backoff;
              ready_seen_ = true;
              emit(StreamEvent::Ready{});
              return true;
            },
            [&](const TranscriptPartial& m) {
              log::trace(log_target, "partial", {{"seq", m.seq}, {"chars", unicode::count_scalars(m.text)}});
              emit(StreamEvent::Partial{m.text});
              return true;
            },
            [&](const TranscriptFinal& m) {
              log::debug(log_target, "final",
                         {{"seq", m.seq},
                          {"chars", unicode::count_scalars(m.text)},
                          {"provider_ms", m.latency_ms.provider},
                          {"postproc_ms", m.latency_ms.postproc}});
              clear_pending_audio(pending_);
              committed_ = false;
              emit(StreamEvent::Final{m.text, m.delete_last});
              return true;
            },
            [&](const SessionError& m) {
              log::warn(log_target, "session error", {{"code", to_wire(m.code)}, {"retryable", m.retryable}});
              emit(StreamEvent::Error{std::string(to_wire(m.code)), m.message, m.retryable});
              return m.retryable;
            },
            [&](const SessionClosed& m) {
              log::debug(log_target, "session closed by server", {{"reason", m.reason}});
              return true;
            },
        },
        message);
  }

  Task<void> ending_wait_phase() {
    arm_deadline(p_.clock->now() + ending_wait);
    std::uint64_t id = deadline_id_;
    for (;;) {
      Wake w = co_await next_wake();
      if (auto* d = std::get_if<DeadlineItem>(&w); d && d->id == id) co_return;
      if (auto* s = std::get_if<SentItem>(&w); s && is_current(*s)) {
        if (!on_sent(*s)) co_return;
        continue;
      }
      auto* c = std::get_if<ConnItem>(&w);
      if (!c || !is_current(*c)) continue;
      if (!c->item || c->item->kind == WebSocketMessage::Kind::close) co_return;
      if (c->item->kind != WebSocketMessage::Kind::text) continue;
      auto decoded = decode_server_message(c->item->data);
      if (decoded && std::holds_alternative<SessionClosed>(*decoded)) co_return;
    }
  }

  void finish() {
    disarm_deadline();
    release_connection();
    emit(StreamEvent::Closed{});
    // Later sends into the input fail, and what is still queued there is discarded.
    input_pump_->stop();
    input_->close();
    p_.events.reset();
  }

  StreamParams p_;
  asio::any_io_executor strand_;
  base::Sender<Wake> wake_tx_;
  base::Receiver<Wake> wake_rx_;
  std::shared_ptr<base::Receiver<StreamInput>> input_;
  std::shared_ptr<Helper> input_pump_;
  std::shared_ptr<Helper> conn_pump_;
  std::shared_ptr<Helper> timer_;
  std::shared_ptr<WebSocket> ws_;
  // What waits to be sent on the current connection; the front is under way while writer_ is set.
  struct Outgoing {
    bool text;
    std::string data;
    std::size_t audio_samples;  // 0 for a text message
  };
  std::deque<Outgoing> outbox_;
  std::size_t outbox_audio_samples_ = 0;
  std::shared_ptr<Helper> writer_;
  std::uint64_t connection_id_ = 0;
  std::uint64_t deadline_id_ = 0;
  bool ready_seen_ = false;

  PendingAudio pending_;
  bool committed_ = false;
  std::uint32_t attempts_ = 0;
  base::Duration backoff_ = first_backoff;
};

Task<void> run_on_strand(std::shared_ptr<GatewayStream> task) { co_await task->run(); }

}  // namespace

Task<void> run_gateway_stream(StreamParams params) {
  auto ex = co_await asio::this_coro::executor;
  // The task and its helpers (input reader, connection reader, deadlines) share one strand, so
  // its state is never touched from two worker threads at once.
  asio::any_io_executor strand = asio::make_strand(ex);
  auto task = std::make_shared<GatewayStream>(std::move(params), strand);
  co_await asio::co_spawn(strand, run_on_strand(task), asio::use_awaitable);
}

base::TaskHandle spawn_gateway_stream(base::Runtime& runtime, StreamParams params) {
  return runtime.spawn(run_gateway_stream(std::move(params)), "gateway stream");
}

}  // namespace morvane::stream
