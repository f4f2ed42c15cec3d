#pragma once
// A dictation gateway on 127.0.0.1 for tests and the dev stack: plain WebSocket or TLS (with the
// process test CA), scripted per connection, recording what it saw. It runs on its own thread
// and io_context; every method may be called from any thread.
//
//   GatewayPeer peer;                                   // plain ws://
//   peer.push_script({.refuse_status = 401});           // the first connection is refused
//   ... run the client against peer.url() ...
//   peer.wait_until([](auto& c) { return c.size() == 2 && c[1].binary_frames() >= 3; });
//   peer.send_text(1, final_message(1, "hej"));         // answer on connection 1

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::testpeers {

struct PeerFrame {
  bool text = true;
  std::string data;
  std::chrono::steady_clock::time_point at{};  // when the peer had read it
};

// One connection as the peer saw it.
struct PeerConnection {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // the upgrade request's, in order
  bool upgraded = false;
  std::vector<PeerFrame> frames;  // every data frame received, in order
  bool ended = false;             // the connection is gone (either side)

  std::vector<std::string> texts() const;
  std::vector<std::string> binaries() const;
  std::size_t binary_frames() const;
  // Values of "type" of the text frames, in order.
  std::vector<std::string> types() const;
  // The text frames whose "type" is `type`.
  std::vector<std::string> texts_of(std::string_view type) const;
};

// What the peer does with one connection.
struct GatewayScript {
  unsigned refuse_status = 0;   // non-zero: answer the upgrade with this status and close
  bool drop_on_open = false;    // accept the upgrade, then drop the TCP connection at once
  bool send_ready = true;       // answer "session.start" with "session.ready"
  bool closed_on_end = true;    // answer "session.end" with "session.closed"
  std::optional<std::size_t> drop_after_frames;   // drop TCP after this many binary frames
  std::optional<std::size_t> stall_after_frames;  // stop reading after this many binary frames
  // Text frames sent after the n-th binary frame (1-based) of this connection.
  std::vector<std::pair<std::size_t, std::string>> after_frames;
  std::vector<std::string> after_ready;   // sent right after "session.ready"
  std::vector<std::string> after_commit;  // sent when "audio.commit" arrives
};

// Server message texts.
std::string ready_message(std::string_view session_id = "srv-1", std::uint32_t keyterms_applied = 0);
std::string partial_message(std::uint64_t seq, std::string_view text);
std::string final_message(std::uint64_t seq, std::string_view text, bool delete_last = false);
std::string error_message(std::string_view code, std::string_view message, bool retryable);
std::string closed_message(std::string_view reason);

class GatewayPeer {
 public:
  struct Options {
    bool tls = false;  // wss:// on "localhost" with the process test CA (peers/common)
  };
  GatewayPeer() : GatewayPeer(Options{}) {}
  explicit GatewayPeer(Options options);
  ~GatewayPeer();
  GatewayPeer(const GatewayPeer&) = delete;
  GatewayPeer& operator=(const GatewayPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>/v1/stream" or "wss://localhost:<port>/v1/stream".
  std::string url() const;

  // Scripts for the next connections, in arrival order; after them, the default script.
  void push_script(GatewayScript script);
  void set_default_script(GatewayScript script);

  std::vector<PeerConnection> connections() const;
  // Drops what the ended connections received and their sessions, for long runs; their entries
  // stay (without frames), so indices keep their meaning.
  void forget_ended();
  // Waits (real time) until `pred` holds for the connections seen so far.
  bool wait_until(const std::function<bool(const std::vector<PeerConnection>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Acts on connection `index` (0-based, arrival order) now.
  void send_text(std::size_t index, std::string text);
  void send_binary(std::size_t index, std::string bytes);
  void drop(std::size_t index);  // closes TCP without a close frame
  void close(std::size_t index);  // sends a close frame (normal closure) after what is queued

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace morvane::testpeers
