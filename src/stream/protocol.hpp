#pragma once
// The gateway's wire format: the client's control messages (written byte for byte in a fixed
// member order), the server's messages (read strictly: a tag, typed fields, no unknown enum
// values), and nothing else. Audio frames are raw PCM16 little-endian (pending_audio.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "context/context.hpp"
#include "settings/settings.hpp"

namespace morvane::stream {

using settings::HotkeyMode;
using settings::WritingStyle;
using context::AppCategory;

// ---- client to gateway -------------------------------------------------------------------

// The most key terms a session may carry; the rest of a longer list is left out.
inline constexpr std::size_t max_keyterms = 50;

struct SessionStart {
  std::uint32_t protocol_version = 1;
  std::string session_id;
  std::string language;
  HotkeyMode mode = HotkeyMode::push;
  WritingStyle style = WritingStyle::formal;
  AppCategory app_category = AppCategory::other;
  std::uint32_t sample_rate = 16000;
  std::string encoding = "pcm_s16le";
  bool interim_results = false;
  std::vector<std::string> keyterms;             // written only when not empty
  std::optional<std::string> lexicon_version;    // written only when set
  std::map<std::string, std::string> snippets;   // trigger -> expansion; byte order of the keys
};

struct AudioCommit {
  std::optional<std::uint64_t> client_ts;  // Unix milliseconds; written only when set
};

struct SessionCancel {};
struct SessionEnd {};

using ClientMessage = std::variant<SessionStart, AudioCommit, SessionCancel, SessionEnd>;

// The message as the text of one WebSocket text frame: compact, members in their fixed order.
std::string encode_client_message(const ClientMessage& message);

// ---- gateway to client -------------------------------------------------------------------

enum class SpeechProvider : std::uint8_t { elevenlabs, morvane };
std::string_view to_wire(SpeechProvider provider);

enum class SessionErrorCode : std::uint8_t {
  auth_failed,
  quota_exceeded,
  provider_unavailable,
  session_timeout,
  protocol_error,
  internal,
};
// "AUTH_FAILED", ...
std::string_view to_wire(SessionErrorCode code);

struct RecognizedCommand {
  std::string kind;
  std::string token;
  friend bool operator==(const RecognizedCommand&, const RecognizedCommand&) = default;
};

struct LatencyMs {
  std::uint64_t provider = 0;
  std::uint64_t postproc = 0;
  friend bool operator==(const LatencyMs&, const LatencyMs&) = default;
};

struct SessionReady {
  std::string session_id;
  SpeechProvider provider = SpeechProvider::morvane;
  std::uint32_t keyterms_applied = 0;
  friend bool operator==(const SessionReady&, const SessionReady&) = default;
};

struct TranscriptPartial {
  std::uint64_t seq = 0;
  std::string text;
  friend bool operator==(const TranscriptPartial&, const TranscriptPartial&) = default;
};

struct TranscriptFinal {
  std::uint64_t seq = 0;
  std::string text;
  std::string raw_text;
  std::vector<RecognizedCommand> commands;
  bool delete_last = false;
  LatencyMs latency_ms;
  friend bool operator==(const TranscriptFinal&, const TranscriptFinal&) = default;
};

struct SessionError {
  SessionErrorCode code = SessionErrorCode::internal;
  std::string message;
  bool retryable = false;
  friend bool operator==(const SessionError&, const SessionError&) = default;
};

struct SessionClosed {
  std::string reason;
  friend bool operator==(const SessionClosed&, const SessionClosed&) = default;
};

using ServerMessage = std::variant<SessionReady, TranscriptPartial, TranscriptFinal, SessionError, SessionClosed>;

// One received text frame as a server message. The error is a one-line description of the first
// problem: syntax, then the tag, then field values in member order, then the first missing field.
base::Result<ServerMessage> decode_server_message(std::string_view text);

}  // namespace morvane::stream
