#pragma once
// One dictation's gateway session: a WebSocket connection that announces the session, streams
// 20 ms PCM16 frames, forwards commit / cancel / end, and turns the gateway's messages into
// events. Lost connections are replaced at once (with the audio since the last final replayed);
// failed connection attempts back off 250 ms, doubling to 5 s, and the tenth in a row ends the
// session with "gateway unreachable".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "stream/pending_audio.hpp"
#include "stream/protocol.hpp"

namespace morvane::platform {
class Network;
}

namespace morvane::stream {

inline constexpr std::string_view log_target = "morvane_deradez_desktop::stream";

// What the task takes in, in channel order.
struct StreamInput {
  struct Audio {
    AudioChunk samples;
  };
  struct Commit {};
  struct Cancel {};
  struct End {};
  using Variant = std::variant<Audio, Commit, Cancel, End>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, StreamInput>)
  StreamInput(T&& v) : value(std::forward<T>(v)) {}
  Variant value;
};

// What the task reports; Closed is always the last.
struct StreamEvent {
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Reconnecting {
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
  };
  struct Partial {
    std::string text;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  struct Final {
    std::string text;
    bool delete_last = false;
    friend bool operator==(const Final&, const Final&) = default;
  };
  struct Error {
    std::string code;
    std::string message;
    bool retryable = false;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  using Variant = std::variant<Ready, Reconnecting, Partial, Final, Error, Closed>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, StreamEvent>)
  StreamEvent(T&& v) : value(std::forward<T>(v)) {}
  Variant value;
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

struct StreamParams {
  std::string url;    // ws:// (loopback hosts only) or wss://, used unchanged
  std::string token;  // sent as "Authorization: Bearer <token>"
  std::string language;
  std::vector<std::string> keyterms;            // the first 50 are sent
  std::map<std::string, std::string> snippets;  // trigger -> expansion
  HotkeyMode mode = HotkeyMode::push;
  bool interim_results = false;
  WritingStyle style = WritingStyle::formal;
  AppCategory app_category = AppCategory::other;
  base::Receiver<StreamInput> input;
  base::Sender<StreamEvent> events;
  // The platform's network and the clock of the back-off and ending deadlines.
  std::shared_ptr<platform::Network> network;
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

// The task body. Runs until End, a closed input, a fatal gateway error or ten failed attempts.
Task<void> run_gateway_stream(StreamParams params);

// Starts run_gateway_stream as a detached task of the runtime.
base::TaskHandle spawn_gateway_stream(base::Runtime& runtime, StreamParams params);

}  // namespace morvane::stream
