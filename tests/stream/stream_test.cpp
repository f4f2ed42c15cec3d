/*
 * Runs the gateway stream task against a scripted peer over real sockets, but on manual time.
 * Harness::start gives the task an input channel, an event channel, a counting network and a
 * manual clock; a test then sends input, scripts or drops the peer, and compares events, warning
 * lines, received frames and connection times. Back-off and ending waits move only when a test
 * advances the clock, while waits for other threads poll in real time. A test therefore has to see
 * a deadline armed before it advances the clock, or the step is lost.
 */
#include "stream/stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "peers/common/test_pki.hpp"
#include "peers/gateway/gateway_peer.hpp"
#include "platform/beast/network.hpp"

namespace morvane::stream {
namespace {

using namespace std::chrono_literals;
using testpeers::GatewayPeer;
using testpeers::GatewayScript;
using testpeers::PeerConnection;
using Conns = std::vector<PeerConnection>;

// A connection that counts itself among the live ones while it exists.
class CountedWebSocket final : public platform::WebSocket {
 public:
  // The counter is shared rather than referenced, so a socket may outlive the network object that
  // made it.
  CountedWebSocket(std::unique_ptr<platform::WebSocket> inner, std::shared_ptr<std::atomic<int>> live)
      : inner_(std::move(inner)), live_(std::move(live)) {
    ++*live_;
  }
  // Counts destruction, not close(), so a socket that was closed but is still held by a suspended
  // task shows up as live. The count falls just before inner_ is destroyed, because members go
  // after the destructor body.
  ~CountedWebSocket() override { --*live_; }
  Task<base::Status> send_text(std::string text) override { return inner_->send_text(std::move(text)); }
  Task<base::Status> send_binary(std::string bytes) override { return inner_->send_binary(std::move(bytes)); }
  Task<base::Result<platform::WebSocketMessage>> receive() override { return inner_->receive(); }
  Task<void> close() override { return inner_->close(); }

 private:
  std::unique_ptr<platform::WebSocket> inner_;
  std::shared_ptr<std::atomic<int>> live_;
};

// The real network, with the (manual) time of every connection attempt noted.
class TimedNetwork final : public platform::Network {
 public:
  explicit TimedNetwork(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}
  Task<base::Result<platform::HttpResponse>> request(platform::HttpRequest r) override {
    return inner_->request(std::move(r));
  }
  // Not a coroutine itself, so the time is noted as soon as the task asks for a connection, not
  // when the returned Task is first awaited. The inner scope releases the lock before connecting.
  Task<base::Result<std::unique_ptr<platform::WebSocket>>> connect_websocket(platform::WebSocketRequest r) override {
    {
      std::lock_guard lock(mu_);
      times_.push_back(clock_->now());
    }
    return counted(inner_->connect_websocket(std::move(r)), live_);
  }
  // Static, with parameters by value, so the coroutine frame owns all it needs and holds no
  // pointer to the TimedNetwork. A failed connection passes its error on and is never counted.
  static Task<base::Result<std::unique_ptr<platform::WebSocket>>> counted(
      Task<base::Result<std::unique_ptr<platform::WebSocket>>> connecting, std::shared_ptr<std::atomic<int>> live) {
    auto ws = co_await std::move(connecting);
    if (!ws) co_return std::unexpected(std::move(ws.error()));
    co_return std::make_unique<CountedWebSocket>(std::move(*ws), live);
  }
  // Connections the stream task (or anything else) still holds.
  int live_connections() const { return live_->load(); }
  // Returns a copy made under the lock, since the stream task may add a time from a runtime thread
  // meanwhile.
  std::vector<base::SteadyTime> times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<platform::Network> inner_ = platform::beast::make_network();
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  mutable std::mutex mu_;
  std::vector<base::SteadyTime> times_;
};

// The names are looked up by variant index, so their order has to follow the alternatives of
// StreamEvent::value. A new alternative needs an entry at the same position.
std::string name_of(const StreamEvent& e) {
  static const char* names[] = {"Ready", "Reconnecting", "Partial", "Final", "Error", "Closed"};
  return names[e.value.index()];
}

GatewayScript refusing(unsigned status) {
  GatewayScript s;
  s.refuse_status = status;
  return s;
}
GatewayScript dropping_on_open() {
  GatewayScript s;
  s.drop_on_open = true;
  return s;
}
// The peer leaves session.end unanswered, so the task can finish only through its two-second
// ending wait.
GatewayScript silent_on_end() {
  GatewayScript s;
  s.closed_on_end = false;
  return s;
}

// 320 samples are 640 bytes on the wire. Giving all samples one value makes each chunk
// recognizable in the frames the peer received.
AudioChunk chunk_of(std::int16_t v) { return AudioChunk(320, v); }

nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// One stream task against one peer, with the events it sent collected.
class Harness {
 public:
  explicit Harness(GatewayPeer::Options options = {}) : peer_(options) {}
  // Dropping the sender closes the input, which makes the stream task end by itself. If
  // wait_finished fails, its ASSERT returns only from that function, so the runtime is still shut
  // down.
  ~Harness() {
    input_.reset();
    if (task_started_) wait_finished();
    rt_.shutdown();  // before the event list the collector writes to goes
  }

  // Reads token_ and keyterms_, so a test must set them before this call. The sender is kept only
  // in input_, which is why resetting that member closes the channel.
  void start(std::string url, bool keep_events = true) {
    auto [itx, irx] = base::make_channel<StreamInput>();
    auto [etx, erx] = base::make_channel<StreamEvent>();
    input_ = std::move(itx);
    StreamParams p;
    p.url = std::move(url);
    p.token = token_;
    // The session.start test repeats these settings in its expected JSON, so the two have to
    // change together.
    p.language = "sv";
    p.keyterms = keyterms_;
    p.snippets = {{"mvh", "Med vänliga hälsningar"}};
    p.mode = HotkeyMode::toggle;
    p.interim_results = true;
    p.style = WritingStyle::conversational;
    p.app_category = AppCategory::ehr;
    p.input = std::move(irx);
    p.events = std::move(etx);
    p.network = net_;
    p.clock = clock_;
    if (keep_events) {
      rt_.spawn(collect(std::move(erx)), "events");
    }  // else the receiver is dropped here: the driver is gone
    task_ = spawn_gateway_stream(rt_, std::move(p));
    task_started_ = true;
  }

  // Ends when recv() yields nothing more. The lock lives inside the loop body and is released
  // before the next co_await; held across a suspension, it could be unlocked on another thread.
  Task<void> collect(base::Receiver<StreamEvent> rx) {
    while (auto e = co_await rx.recv()) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(*e));
      cv_.notify_all();
    }
  }

  // ASSERT returns only from this helper. After a refused input the test is marked failed but
  // carries on.
  void send(StreamInput in) { ASSERT_TRUE(input_.send(std::move(in))); }

  // Waits (real time) until `n` events arrived; returns them all.
  std::vector<StreamEvent> events(std::size_t n) {
    std::unique_lock lock(mu_);
    // After 10 s without enough events the list comes back short, and it may also hold more than
    // n. Callers therefore check the size or compare the whole list.
    cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> event_names(std::size_t n) {
    std::vector<std::string> out;
    for (const auto& e : events(n)) out.push_back(name_of(e));
    return out;
  }

  bool wait_peer(const std::function<bool(const Conns&)>& pred) { return peer_.wait_until(pred); }

  // Polls for up to 1000 * 10 ms = 10 s of real time. It doesn't move the manual clock, so a task
  // in its ending wait needs the test to advance the clock first or the peer to answer.
  void wait_finished() {
    for (int i = 0; i < 1000 && !task_.is_finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(task_.is_finished());
  }

  // Drives `waits` back-off waits: after each failure (event `first_event + i`) checks that the
  // deadline is armed and that 1 ms before it nothing has fired.
  void drive_backoffs(const std::vector<int>& waits_ms, std::size_t first_event = 1) {
    for (std::size_t i = 0; i < waits_ms.size(); ++i) {
      // first_event is the number of events expected once the first failure has been reported, and
      // each further failure adds one. An equal count also shows that no extra event slipped in.
      auto ev = events(first_event + i);
      ASSERT_EQ(ev.size(), first_event + i) << "failure " << i + 1;
      ASSERT_EQ(name_of(ev.back()), "Reconnecting");
      // The deadline must be armed before time moves. If the clock were advanced earlier, the task
      // would count its wait from the later time and not wake at the step below.
      ASSERT_TRUE(clock_->wait_for_pending(1));
      // For a wait of 250 this moves 249 ms and finds the deadline still pending; the last 1 ms
      // then fires it.
      clock_->advance(std::chrono::milliseconds(waits_ms[i]) - 1ms);
      ASSERT_EQ(clock_->pending(), 1u) << "wait " << i + 1 << " ended early";
      clock_->advance(1ms);
    }
  }

  std::vector<std::string> warn_lines() {
    std::vector<std::string> out;
    for (const auto& r : logs_.records()) {
      // Filtering by target keeps warnings from other parts of the program out of the line counts.
      if (r.level == log::Level::warn && r.target == log_target) out.push_back(r.text);
    }
    return out;
  }

  GatewayPeer peer_;
  log::Capture logs_;
  base::Runtime rt_{2, 1};
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  // Built from clock_, so it has to be declared after it. Sharing that clock lets attempt times be
  // compared with the back-off schedule to the millisecond.
  std::shared_ptr<TimedNetwork> net_ = std::make_shared<TimedNetwork>(clock_);
  std::string token_ = "tok-123";
  std::vector<std::string> keyterms_;
  base::Sender<StreamInput> input_;
  base::TaskHandle task_;
  bool task_started_ = false;

  // mu_ guards events_, which the collector fills on a runtime thread. These members are declared
  // after rt_ and so destroyed before it, which is why the destructor has to stop the runtime
  // explicitly.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StreamEvent> events_;
};

// Ten attempts have nine waits between them, as the tenth failure ends the task. The wait doubles
// from 250 to 4000 ms, and the next doubling, 8000, is held at 5000.
const std::vector<int> ten_failure_waits = {250, 500, 1000, 2000, 4000, 5000, 5000, 5000, 5000};

// Nine failures report Reconnecting; the tenth reports the error and then Closed, 11 events in
// all. The false marks the error as not retryable.
std::vector<StreamEvent> unreachable_events() {
  std::vector<StreamEvent> ev(9, StreamEvent::Reconnecting{});
  ev.push_back(StreamEvent::Error{"PROVIDER_UNAVAILABLE", "gateway unreachable", false});
  ev.push_back(StreamEvent::Closed{});
  return ev;
}

TEST(GatewayStream, TenRefusalsBackOffOnScheduleThenGiveUp) {
  // cause is a regular expression, so the dropped case can accept either of two wordings.
  struct Case {
    const char* name;
    GatewayScript script;
    const char* cause;
  };
  // A gateway that upgrades and drops at once is backed off like one that refuses.
  // A connection dropped before "session.ready" keeps the socket's own cause in the line (the
  // receive's or the send's, whichever noticed first).
  const Case cases[] = {
      {"refused", refusing(401), "gateway connect failed: websocket upgrade refused with status 401"},
      {"dropped before ready", dropping_on_open(),
       "gateway connection lost before session ready: (connection lost|sending a websocket message): .+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The default script answers every connection, unlike push_script, whose entries serve one
    // connection each in order.
    h.peer_.set_default_script(c.script);
    // Manual time stands still until the test moves it, so the first attempt has to be stamped
    // with this very value.
    auto t0 = h.clock_->now();
    h.start(h.peer_.url());
    h.drive_backoffs(ten_failure_waits);
    EXPECT_EQ(h.events(11), unreachable_events());

    // Each attempt starts when the wait before it ends: t0, t0 + 250 ms, t0 + 750 ms, t0 + 1750 ms
    // and so on. Connecting itself takes no manual time.
    std::vector<base::SteadyTime> expected{t0};
    for (int w : ten_failure_waits) expected.push_back(expected.back() + std::chrono::milliseconds(w));
    EXPECT_EQ(h.net_->times(), expected);
    const auto lines = h.warn_lines();
    ASSERT_EQ(lines.size(), 10u);
    for (int i = 1; i <= 10; ++i) {
      EXPECT_TRUE(std::regex_match(lines[i - 1], std::regex(fmt::format("gateway connect attempt {} failed: {}", i, c.cause))))
          << lines[i - 1];
    }
  }
}

TEST(GatewayStream, AConfirmedSessionResetsTheScheduleAndALossRedialsAtOnce) {
  Harness h;
  // The queue refuses attempts 1 to 3, accepts the 4th and refuses the 5th. The 6th finds it empty
  // and gets the default script, which accepts.
  for (int i = 0; i < 3; ++i) h.peer_.push_script(refusing(502));
  h.peer_.push_script(GatewayScript{});
  h.peer_.push_script(refusing(502));
  auto t0 = h.clock_->now();
  h.start(h.peer_.url());
  h.drive_backoffs({250, 500, 1000});
  ASSERT_EQ(h.event_names(4).back(), "Ready");
  // Connections are numbered from 0 and refused ones count, so 3 is the fourth attempt, the one
  // that became ready.
  h.peer_.drop(3);
  // Redialled without a wait; that attempt fails and is the first of a new schedule.
  h.drive_backoffs({250}, 6);
  EXPECT_EQ(h.event_names(7), (std::vector<std::string>{"Reconnecting", "Reconnecting", "Reconnecting", "Ready",
                                                         "Reconnecting", "Reconnecting", "Ready"}));
  // 250 + 500 + 1000 = 1750 ms. t1 stands twice in the list: once for the attempt that succeeded
  // and once for the immediate redial after the loss.
  auto t1 = t0 + 1750ms;
  EXPECT_EQ(h.net_->times(), (std::vector<base::SteadyTime>{t0, t0 + 250ms, t0 + 750ms, t1, t1, t1 + 250ms}));
  auto lines = h.warn_lines();
  // Three refusals, the loss and one more refusal give five lines. The last says attempt 1 because
  // the confirmed session restarted the count as well as the waits.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[2].starts_with("gateway connect attempt 3 failed"));
  EXPECT_TRUE(lines[3].starts_with("gateway stream error: connection lost"));
  EXPECT_TRUE(lines[4].starts_with("gateway connect attempt 1 failed"));
}

TEST(GatewayStream, UnusableSettingsFailEveryAttemptWithoutContactingAnything) {
  struct Case {
    const char* name;
    std::string url;  // "{}" is the peer's port
    std::string token;
    const char* cause;
  };
  const Case cases[] = {
      {"https scheme", "https://127.0.0.1:{}/v1/stream", "tok", "gateway connect failed: unsupported URL scheme \"https\""},
      {"no host", "ws:///v1/stream", "tok", "invalid gateway URL: empty host"},
      {"port 0", "ws://127.0.0.1:0/v1/stream", "tok", "invalid gateway URL: invalid port number"},
      {"a relative URL", "/v1/stream", "tok", "invalid gateway URL: relative URL without a base"},
      {"white space around the URL", " ws://127.0.0.1:{}/v1/stream", "tok", "invalid gateway URL: invalid character"},
      {"token with a line break", "ws://127.0.0.1:{}/v1/stream", "tok\nX-Evil: 1",
       "invalid auth token for header: failed to parse header value"},
      // The token never travels in the clear to another machine.
      {"plain ws to a remote host", "ws://gateway.invalid/v1/stream", "tok",
       "invalid gateway URL: plain ws:// is allowed only to a loopback host; use wss://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.token_ = c.token;
    // fmt::runtime is needed because the pattern isn't a compile-time constant. A URL without {}
    // ignores the port argument.
    h.start(fmt::format(fmt::runtime(c.url), h.peer_.port()));
    h.drive_backoffs(ten_failure_waits);
    EXPECT_EQ(h.events(11), unreachable_events());
    // Only the https URL gets as far as the network layer, which refuses the scheme. The other
    // settings fail before a connection is asked for, yet go through the same back-off.
    EXPECT_TRUE(h.net_->times().size() == 0 || std::string(c.name) == "https scheme");
    EXPECT_TRUE(h.peer_.connections().empty());
    auto lines = h.warn_lines();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_THAT(lines[9], ::testing::StartsWith(fmt::format("gateway connect attempt 10 failed: {}", c.cause)));
  }
}

TEST(GatewayStream, SessionStartAndUpgradeRequestAsThePeerSawThem) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(GatewayPeer::Options{.tls = tls});
    // Ten terms more than are sent: the expected JSON holds term0 to term49, so the list is cut at
    // its end and keeps its order.
    for (int i = 0; i < 60; ++i) h.keyterms_.push_back("term" + std::to_string(i));
    h.start(h.peer_.url());
    ASSERT_EQ(h.event_names(1), std::vector<std::string>{"Ready"});
    auto c = h.peer_.connections().at(0);

    EXPECT_EQ(c.method, "GET");
    EXPECT_EQ(c.target, "/v1/stream");
    std::vector<std::string> names;
    for (const auto& [k, v] : c.headers) names.push_back(k);
    // Compares the whole list in order, so an added, missing or moved header fails the test.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                               "Sec-WebSocket-Key", "Authorization"}));
    std::string host = (tls ? "localhost:" : "127.0.0.1:") + std::to_string(h.peer_.port());
    EXPECT_EQ(c.headers[0].second, host);
    EXPECT_EQ(c.headers[1].second, "Upgrade");
    EXPECT_EQ(c.headers[2].second, "websocket");
    EXPECT_EQ(c.headers[3].second, "13");
    EXPECT_EQ(c.headers[4].second.size(), 24u);  // 16 random bytes in base64
    EXPECT_EQ(c.headers[5].second, "Bearer tok-123");

    ASSERT_EQ(c.types(), std::vector<std::string>{"session.start"});
    auto start = parsed(c.texts()[0]);
    // The id differs on each run, so only its form is checked. It is then erased so that the rest
    // can be compared as one object, where an unexpected member would fail too.
    EXPECT_TRUE(base::is_uuid_v4(start["sessionId"].get<std::string>()));
    start.erase("sessionId");
    auto expected_terms = nlohmann::json::array();
    for (int i = 0; i < 50; ++i) expected_terms.push_back("term" + std::to_string(i));
    EXPECT_EQ(start, (nlohmann::json{{"type", "session.start"},
                                     {"protocolVersion", 1},
                                     {"language", "sv"},
                                     {"mode", "toggle"},
                                     {"style", "conversational"},
                                     {"appCategory", "ehr"},
                                     {"sampleRate", 16000},
                                     {"encoding", "pcm_s16le"},
                                     {"interimResults", true},
                                     {"keyterms", expected_terms},
                                     {"snippets", {{"mvh", "Med vänliga hälsningar"}}}}));
  }
}

// User information in the gateway URL is no reason to refuse it, and none of it is sent.
TEST(GatewayStream, UserInformationInTheUrlIsLeftOutOfTheUpgrade) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Harness h(GatewayPeer::Options{.tls = tls});
    std::string host = (tls ? "localhost:" : "127.0.0.1:") + std::to_string(h.peer_.port());
    // The upper-case WSS also checks that the scheme is matched without regard to case. The query
    // has to survive although the user part is removed.
    h.start(fmt::format("{}://gw-user:gw-secret@{}/v1/stream?region=se", tls ? "WSS" : "ws", host));
    ASSERT_EQ(h.event_names(1), std::vector<std::string>{"Ready"});
    auto c = h.peer_.connections().at(0);
    EXPECT_EQ(c.target, "/v1/stream?region=se");
    ASSERT_FALSE(c.headers.empty());
    EXPECT_EQ(c.headers[0], (std::pair<std::string, std::string>{"Host", host}));
    for (const auto& [k, v] : c.headers) {
      // User name and password both begin with gw-, so one search finds either of them in a header
      // value.
      EXPECT_EQ(v.find("gw-"), std::string::npos) << k << ": " << v;
      if (k == "Authorization") {
        EXPECT_EQ(v, "Bearer tok-123");
      }
    }
  }
}

TEST(GatewayStream, ALostConnectionReplaysTheUtteranceToANewSession) {
  Harness h;
  h.start(h.peer_.url());
  ASSERT_EQ(h.event_names(1), std::vector<std::string>{"Ready"});
  for (std::int16_t v : {1, 2, 3}) h.send(StreamInput::Audio{chunk_of(v)});
  h.send(StreamInput::Commit{});
  // Frames arrive in the order sent, so once the commit is there the three chunks before it are
  // too. Dropping earlier could leave the first connection with fewer chunks to compare.
  ASSERT_TRUE(h.wait_peer([](const Conns& c) { return c.size() == 1 && c[0].texts_of("audio.commit").size() == 1; }));
  h.peer_.drop(0);

  // Waiting for the second Ready makes sure the next chunk is sent live and isn't part of the
  // replay.
  ASSERT_EQ(h.event_names(3), (std::vector<std::string>{"Ready", "Reconnecting", "Ready"}));
  h.send(StreamInput::Audio{chunk_of(4)});  // spoken after the stop: follows the new commit
  ASSERT_TRUE(h.wait_peer([](const Conns& c) { return c.size() == 2 && c[1].binary_frames() == 4; }));
  auto conns = h.peer_.connections();
  const auto& first = conns[0];
  const auto& second = conns[1];
  EXPECT_EQ(second.types(), (std::vector<std::string>{"session.start", "audio.commit"}));
  auto s0 = parsed(first.texts()[0]);
  auto s1 = parsed(second.texts()[0]);
  // A reconnection opens a new session with its own id, while the other start members stay the
  // same.
  EXPECT_NE(s0["sessionId"], s1["sessionId"]);
  s0.erase("sessionId");
  s1.erase("sessionId");
  EXPECT_EQ(s0, s1);
  auto replayed = second.binaries();
  EXPECT_EQ(std::vector<std::string>(replayed.begin(), replayed.begin() + 3), first.binaries());
  EXPECT_EQ(replayed[3], pcm16_to_le_bytes(chunk_of(4)));
  // The commit comes after the replay and before the live chunk.
  std::vector<bool> kinds;
  for (const auto& f : second.frames) kinds.push_back(f.text);
  // true marks a text frame: the start, three replayed chunks, the commit, then the live chunk.
  EXPECT_EQ(kinds, (std::vector<bool>{true, false, false, false, true, false}));
  EXPECT_EQ(parsed(second.texts_of("audio.commit")[0])["clientTs"], h.clock_->unix_millis());

  // After a final the buffer and the commit are gone: a further reconnection only starts.
  h.peer_.send_text(1, testpeers::final_message(1, "Hej då.", true));
  auto ev = h.events(4);
  EXPECT_EQ(ev.back(), StreamEvent(StreamEvent::Final{"Hej då.", true}));
  h.peer_.drop(1);
  // The final is event 4, and the loss adds Reconnecting and Ready to make six.
  ASSERT_EQ(h.event_names(6).size(), 6u);
  ASSERT_TRUE(h.wait_peer([](const Conns& c) { return c.size() == 3 && !c[2].frames.empty(); }));
  EXPECT_EQ(h.peer_.connections()[2].types(), std::vector<std::string>{"session.start"});
  EXPECT_TRUE(h.warn_lines().at(0).starts_with("gateway stream error: connection lost"));
}

TEST(GatewayStream, AudioDuringBackOffIsSentRightAfterTheStart) {
  Harness h;
  h.peer_.push_script(refusing(503));
  h.start(h.peer_.url());
  // Queued while the first attempt runs, taken during its back-off wait.
  h.send(StreamInput::Audio{chunk_of(7)});
  h.send(StreamInput::Audio{chunk_of(8)});
  ASSERT_EQ(h.event_names(1), std::vector<std::string>{"Reconnecting"});
  // Once the back-off deadline is armed the 250 ms can be stepped over; the second attempt then
  // takes the default script and succeeds.
  ASSERT_TRUE(h.clock_->wait_for_pending(1));
  h.clock_->advance(250ms);
  ASSERT_EQ(h.event_names(2), (std::vector<std::string>{"Reconnecting", "Ready"}));
  h.send(StreamInput::Audio{chunk_of(9)});
  // Two chunks kept from before the session and one live chunk make three. The comparison below
  // also fixes their order.
  ASSERT_TRUE(h.wait_peer([](const Conns& c) { return c.size() == 2 && c[1].binary_frames() == 3; }));
  auto c = h.peer_.connections()[1];
  EXPECT_EQ(c.binaries(), (std::vector<std::string>{pcm16_to_le_bytes(chunk_of(7)), pcm16_to_le_bytes(chunk_of(8)),
                                                    pcm16_to_le_bytes(chunk_of(9))}));
  EXPECT_EQ(c.types(), std::vector<std::string>{"session.start"});
}

TEST(GatewayStream, CancelDropsTheUtteranceWhileStreamingAndWhileBackingOff) {
  for (bool backing_off : {false, true}) {
    SCOPED_TRACE(backing_off ? "backing off" : "streaming");
    Harness h;
    if (backing_off) h.peer_.push_script(refusing(500));
    h.start(h.peer_.url());
    if (!backing_off) {
      ASSERT_EQ(h.event_names(1).size(), 1u);
    }
    // While backing off these are taken before the deadline: they were queued during the attempt.
    h.send(StreamInput::Audio{chunk_of(1)});
    h.send(StreamInput::Commit{});
    h.send(StreamInput::Cancel{});
    if (backing_off) {
      ASSERT_EQ(h.event_names(1).size(), 1u);
      ASSERT_TRUE(h.clock_->wait_for_pending(1));
      h.clock_->advance(250ms);
      ASSERT_EQ(h.event_names(2).back(), "Ready");
    } else {
      // With a connection up, the cancel is sent to the gateway as well as clearing the utterance
      // held for replay.
      ASSERT_TRUE(h.wait_peer([](const Conns& c) { return c[0].types().size() == 3; }));
      EXPECT_EQ(h.peer_.connections()[0].types(),
                (std::vector<std::string>{"session.start", "audio.commit", "session.cancel"}));
      // The drop forces a new session, where anything still held for replay would be sent again.
      h.peer_.drop(0);
      ASSERT_EQ(h.event_names(3).back(), "Ready");
    }
    ASSERT_TRUE(h.wait_peer([](const Conns& c) { return c.size() == 2 && !c[1].frames.empty(); }));
    // Ending the session closes the list of messages, so the comparison below can't run before a
    // late one arrives.
    h.send(StreamInput::End{});
    // Backing off gives Reconnecting, Ready, Closed. Streaming gives Ready, Reconnecting, Ready,
    // Closed.
    ASSERT_EQ(h.events(backing_off ? 3 : 4).back(), StreamEvent(StreamEvent::Closed{}));
    // Nothing of the cancelled utterance reached the new session.
    EXPECT_EQ(h.peer_.connections()[1].types(), (std::vector<std::string>{"session.start", "session.end"}));
  }
}

TEST(GatewayStream, EndWaitsForSessionClosedOrTwoSeconds) {
  {
    SCOPED_TRACE("closed by the gateway");
    Harness h;
    h.start(h.peer_.url());
    ASSERT_EQ(h.event_names(1).size(), 1u);
    h.send(StreamInput::End{});
    EXPECT_EQ(h.event_names(2), (std::vector<std::string>{"Ready", "Closed"}));
    EXPECT_EQ(h.peer_.connections()[0].types(), (std::vector<std::string>{"session.start", "session.end"}));
    // The task has to be gone before the send below, which is expected to fail because the
    // receiver no longer exists.
    h.wait_finished();
    EXPECT_FALSE(h.input_.send(StreamInput::Commit{}));  // the ended task no longer takes input
  }
  {
    SCOPED_TRACE("no answer");
    Harness h;
    h.peer_.set_default_script(silent_on_end());
    h.start(h.peer_.url());
    ASSERT_EQ(h.event_names(1).size(), 1u);
    h.send(StreamInput::End{});
    ASSERT_TRUE(h.wait_peer([](const Conns& c) { return c[0].texts_of("session.end").size() == 1; }));
    ASSERT_TRUE(h.clock_->wait_for_pending(1));
    // Transcripts in the ending wait are dropped.
    h.peer_.send_text(0, testpeers::final_message(1, "sent"));
    h.peer_.send_text(0, testpeers::partial_message(2, "late"));
    // 1999 ms leaves the deadline pending and 1 ms more completes the two seconds.
    h.clock_->advance(1999ms);
    EXPECT_EQ(h.clock_->pending(), 1u);
    h.clock_->advance(1ms);
    EXPECT_EQ(h.event_names(2), (std::vector<std::string>{"Ready", "Closed"}));
  }
}

// A half-open connection: the gateway stops reading, the socket buffers fill and a send never
// completes. Cancel and End are still taken, End still ends after its 2 s, and the connection
// goes with the task.
TEST(GatewayStream, AStalledSendHoldsUpNeitherCancelNorEnd) {
  for (bool input_closed : {false, true}) {
    SCOPED_TRACE(input_closed ? "input closed" : "End");
    Harness h;
    GatewayScript stalling;
    // The peer takes the session.start frame and then reads no more, so Ready still comes but the
    // audio backs up.
    stalling.stall_after_frames = 1;
    h.peer_.set_default_script(stalling);
    h.start(h.peer_.url());
    ASSERT_EQ(h.event_names(1).size(), 1u);
    // 40 MB of audio: far more than loopback's socket buffers take.
    for (int i = 0; i < 1250; ++i) h.send(StreamInput::Audio{AudioChunk(16000, static_cast<std::int16_t>(i))});
    h.send(StreamInput::Commit{});
    h.send(StreamInput::Cancel{});
    if (input_closed) {
      h.input_.reset();
    } else {
      h.send(StreamInput::End{});
    }
    // An armed deadline shows that the end of input was taken while a send was still stuck. The 20
    // s are real time, to let the audio pass through the channel first.
    ASSERT_TRUE(h.clock_->wait_for_pending(1, 20s)) << "the ending wait never began";
    h.clock_->advance(1999ms);
    EXPECT_EQ(h.events(1).size(), 1u);
    h.clock_->advance(1ms);
    EXPECT_EQ(h.event_names(2), (std::vector<std::string>{"Ready", "Closed"}));
    h.wait_finished();
    // The connection may be released a little after the task reports that it has finished, so this
    // polls for up to 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && h.net_->live_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(h.net_->live_connections(), 0) << "the stalled connection outlived the task";
  }
}

TEST(GatewayStream, EndingWithoutAConnectionSendsNothing) {
  struct Case {
    const char* name;
    bool close_input;  // every sender dropped instead of End
    bool streaming;
  };
  const Case cases[] = {
      {"End while backing off", false, false},
      {"input closed while backing off", true, false},
      {"input closed while streaming", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The refused attempt puts the task into its back-off wait, so there is no open connection
    // when the input ends.
    if (!c.streaming) h.peer_.push_script(refusing(401));
    h.start(h.peer_.url());
    ASSERT_EQ(h.event_names(1).size(), 1u);
    if (!c.streaming) {
      ASSERT_TRUE(h.clock_->wait_for_pending(1));
    }
    if (c.close_input) {
      h.input_.reset();
    } else {
      h.send(StreamInput::End{});
    }
    // No clock movement needed: Closed follows at once.
    EXPECT_EQ(h.event_names(2).back(), "Closed");
    h.wait_finished();
    if (c.streaming) {
      // A live connection does get session.end when the input closes. The frame is waited for,
      // since the peer may record it after the Closed event has arrived.
      EXPECT_TRUE(h.wait_peer([](const Conns& cs) { return cs[0].types().size() == 2; }));
      EXPECT_EQ(h.peer_.connections()[0].types(), (std::vector<std::string>{"session.start", "session.end"}));
    }
    // The refused attempt counts as one connection, so this shows that the task didn't dial again
    // after ending.
    EXPECT_EQ(h.peer_.connections().size(), 1u);
  }
}

TEST(GatewayStream, SessionErrorsAreReportedAndOnlyFatalOnesEnd) {
  for (bool retryable : {true, false}) {
    SCOPED_TRACE(retryable ? "retryable" : "fatal");
    Harness h;
    h.start(h.peer_.url());
    ASSERT_EQ(h.event_names(1).size(), 1u);
    h.peer_.send_text(0, testpeers::error_message("QUOTA_EXCEEDED", "slut på minuter", retryable));
    auto ev = h.events(2);
    // At least two, because after a fatal error Closed may already have been collected. The error
    // is therefore read by index and not as the last event.
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[1], StreamEvent(StreamEvent::Error{"QUOTA_EXCEEDED", "slut på minuter", retryable}));
    EXPECT_TRUE(h.logs_.contains(fmt::format("session error code=QUOTA_EXCEEDED retryable={}", retryable)));
    if (retryable) {
      // After a retryable error the same connection has to go on carrying audio, without a redial.
      h.send(StreamInput::Audio{chunk_of(5)});
      EXPECT_TRUE(h.wait_peer([](const Conns& c) { return c.size() == 1 && c[0].binary_frames() == 1; }));
    } else {
      EXPECT_EQ(h.event_names(3).back(), "Closed");
      h.wait_finished();
      // A fatal error ends the task without the usual session.end to the gateway.
      EXPECT_TRUE(h.peer_.connections()[0].texts_of("session.end").empty());
    }
  }
}

TEST(GatewayStream, UndecodableFramesAreLoggedAndIgnored) {
  Harness h;
  h.start(h.peer_.url());
  ASSERT_EQ(h.event_names(1).size(), 1u);
  h.peer_.send_text(0, "not json");
  h.peer_.send_text(0, R"({"type":"session.error","code":"AUTH_EXPIRED","message":"m","retryable":false})");
  h.peer_.send_binary(0, "\x01\x02");
  h.peer_.send_text(0, testpeers::closed_message("idle"));
  h.peer_.send_text(0, testpeers::partial_message(4, "hallå"));
  // The partial was sent last, so its event shows that the four frames before it have been handled
  // and the log can be read.
  EXPECT_EQ(h.events(2).back(), StreamEvent(StreamEvent::Partial{"hallå"}));
  auto texts = h.logs_.texts(log_target);
  auto count = std::count_if(texts.begin(), texts.end(),
                             [](const std::string& t) { return t.starts_with("ignoring unparseable server message: "); });
  // The two are the text that isn't JSON and the error with an unknown code. The binary frame
  // isn't reported under this prefix.
  EXPECT_EQ(count, 2);
  EXPECT_TRUE(h.logs_.contains("session closed by server reason=idle"));
  // chars counts characters, not bytes: hallå has 5 characters but takes 6 bytes in UTF-8.
  EXPECT_TRUE(h.logs_.contains("partial seq=4 chars=5"));
  // "session.closed" alone ends nothing; the socket closing after it is a lost connection.
  h.peer_.drop(0);
  EXPECT_EQ(h.event_names(4), (std::vector<std::string>{"Ready", "Partial", "Reconnecting", "Ready"}));
}

TEST(GatewayStream, KeepsStreamingWhenTheDriverIsGone) {
  Harness h;
  h.start(h.peer_.url(), /*keep_events=*/false);
  // Without events, the log tells when the session was confirmed (a loss before that backs off).
  for (int i = 0; i < 1000 && !h.logs_.contains("session ready keyterms_applied=0"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(h.logs_.contains("session ready keyterms_applied=0"));
  h.send(StreamInput::Audio{chunk_of(1)});
  ASSERT_TRUE(h.wait_peer([](const Conns& c) { return c[0].binary_frames() == 1; }));
  h.peer_.drop(0);
  // The chunk is replayed to the second connection although no commit was given, so audio is held
  // for replay from the moment it is sent.
  ASSERT_TRUE(h.wait_peer([](const Conns& c) { return c.size() == 2 && c[1].binary_frames() == 1; }));
  h.send(StreamInput::End{});
  ASSERT_TRUE(h.wait_peer([](const Conns& c) { return c[1].texts_of("session.end").size() == 1; }));
  // With the event receiver gone, the task still has to end normally once the peer answers
  // session.end.
  h.wait_finished();
}

}  // namespace
}  // namespace morvane::stream
