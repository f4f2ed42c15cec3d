/*
 * Turns client messages into JSON text, and JSON text from the gateway into typed messages.
 * Encoding visits the variant and writes members straight to a writer, so the order of the calls
 * is the order on the wire. Decoding parses the whole text, walks the root object once to resolve
 * `type` and set the other members aside, then fills the struct for that tag through `read_record`
 * and the typed readers. The first failure travels up as the result, and the partly filled struct
 * is discarded with it.
 */
#include "stream/protocol.hpp"

#include <array>
#include <limits>
#include <type_traits>

#include "base/json.hpp"
#include "base/overloaded.hpp"

namespace morvane::stream {
namespace {

using json::Value;
using base::Overloaded;

// Writes members only: `encode_client_message` opens the object before this call and closes it
// after. Moving a line here changes the bytes sent.
void write_start(json::Writer& w, const SessionStart& m) {
  w.member("type", "session.start");
  w.member("protocolVersion", m.protocol_version);
  w.member("sessionId", m.session_id);
  w.member("language", m.language);
  settings::write_hotkey_mode(w, m.mode);     // "mode":...
  settings::write_writing_style(w, m.style);  // "style":...
  w.member("appCategory", context::to_wire(m.app_category));
  w.member("sampleRate", m.sample_rate);
  w.member("encoding", m.encoding);
  w.member("interimResults", m.interim_results);
  if (!m.keyterms.empty()) {
    w.key("keyterms").begin_array();
    for (const auto& t : m.keyterms) w.string(t);
    w.end_array();
  }
  if (m.lexicon_version) w.member("lexiconVersion", *m.lexicon_version);
  if (!m.snippets.empty()) {
    // std::map<std::string> orders by char_traits<char>::compare, which compares as unsigned
    // char: the UTF-8 byte order the gateway expects.
    w.key("snippets").begin_object();
    for (const auto& [trigger, expansion] : m.snippets) w.member(trigger, expansion);
    w.end_object();
  }
}

// ---- reading ----------------------------------------------------------------------------

using Members = std::vector<const json::Member*>;

// A member that is read but held a number beyond a double's range (kept only so that ignored
// members may hold one) fails as that; anything else of the wrong kind as its type.
base::Error type_error(const Value& v, std::string_view expected) {
  if (json::is_out_of_range(v)) return json::error_at(v, "number out of range");
  return json::invalid_type(v, expected);
}

// Like the other scalar readers, leaves `out` untouched on failure and copies the value on
// success, so the result does not depend on the parsed document.
base::Status read_text(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  out = v.as_string();
  return {};
}

base::Status read_bool(const Value& v, bool& out) {
  if (!v.is_bool()) return std::unexpected(type_error(v, "a boolean"));
  out = v.as_bool();
  return {};
}

base::Status read_u64(const Value& v, std::uint64_t& out) {
  if (v.kind() == json::Kind::u64) {
    out = v.as_u64();
    return {};
  }
  // A signed integer is the right type with an unusable value, so it gets its own message: -1 held
  // as i64 reports "invalid value: integer `-1`, expected u64". Other kinds fall through to the
  // type error.
  if (v.kind() == json::Kind::i64) {
    return std::unexpected(json::error_at(v, fmt::format("invalid value: integer `{}`, expected u64", v.as_i64())));
  }
  return std::unexpected(type_error(v, "u64"));
}

base::Status read_u32(const Value& v, std::uint32_t& out) {
  if (v.kind() == json::Kind::u64) {
    // Compared before the cast, which would otherwise wrap silently: 4294967296 would be read as
    // 0.
    if (v.as_u64() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(json::error_at(v, fmt::format("invalid value: integer `{}`, expected u32", v.as_u64())));
    }
    out = static_cast<std::uint32_t>(v.as_u64());
    return {};
  }
  if (v.kind() == json::Kind::i64) {
    return std::unexpected(json::error_at(v, fmt::format("invalid value: integer `{}`, expected u32", v.as_i64())));
  }
  return std::unexpected(type_error(v, "u32"));
}

// A name's position is its enum value: `to_wire` indexes with the enumerator and `read_enum` casts
// the index back. The order must therefore match the declaration of SpeechProvider.
constexpr std::array<std::string_view, 2> provider_names = {"elevenlabs", "morvane"};
// Tied in the same way to SessionErrorCode; a name inserted in the middle without its enumerator
// would shift the meaning of those after it.
constexpr std::array<std::string_view, 6> error_code_names = {
    "AUTH_FAILED", "QUOTA_EXCEEDED", "PROVIDER_UNAVAILABLE", "SESSION_TIMEOUT", "PROTOCOL_ERROR", "INTERNAL"};
// The position is the case number in `read_variant`, so reordering these means renumbering its
// cases. "session.closed", at 4, is handled by the default branch.
constexpr std::array<std::string_view, 5> tag_names = {"session.ready", "transcript.partial", "transcript.final",
                                                       "session.error", "session.closed"};

// Matching is exact, including case: "morvane" is found at index 1 and becomes
// SpeechProvider::morvane, while "Morvane" is an unknown variant. `what` serves only the error for
// a value that is not a string.
template <class E, std::size_t N>
base::Status read_enum(const Value& v, const std::array<std::string_view, N>& names, std::string_view what, E& out) {
  if (!v.is_string()) return std::unexpected(type_error(v, what));
  const auto& s = v.as_string();
  for (std::size_t i = 0; i < N; ++i) {
    if (s == names[i]) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return std::unexpected(json::unknown_variant(v, s, std::vector<std::string_view>(names.begin(), names.end())));
}

// Reads the members of one record against its field names: unknown names are skipped, a name
// seen twice is an error, and after the last member the first missing required field (in
// declared order) is reported. `read(i, value)` reads field i.
template <std::size_t N, class Read>
base::Status read_record(const Value& where, const Members& members, const std::array<std::string_view, N>& names,
                         const std::array<bool, N>& required, Read&& read) {
  std::array<bool, N> seen{};
  for (const json::Member* m : members) {
    std::size_t i = 0;
    while (i < N && names[i] != m->first) ++i;
    // The value of an unknown member is not looked at, so it may have any type, and its name may
    // even repeat.
    if (i == N) continue;
    // Tested before reading, so a second occurrence is reported as a duplicate even when its value
    // is malformed too.
    if (seen[i]) return std::unexpected(json::duplicate_field(m->second, names[i]));
    seen[i] = true;
    if (auto st = read(i, m->second); !st) return st;
  }
  // Runs only once every present member has been read, so a bad value is reported ahead of a
  // missing field. An absent optional field is simply never passed to `read` and keeps the default
  // from its struct.
  for (std::size_t i = 0; i < N; ++i) {
    if (required[i] && !seen[i]) return std::unexpected(json::missing_field(where, names[i]));
  }
  return {};
}

// The pointers refer into `v`, which must be an object and must stay alive and unmodified while
// the list is in use.
Members members_of(const Value& v) {
  Members out;
  out.reserve(v.as_object().size());
  for (const auto& m : v.as_object()) out.push_back(&m);
  return out;
}

base::Status read_command(const Value& v, RecognizedCommand& out) {
  if (!v.is_object()) return std::unexpected(type_error(v, "struct RecognizedCommand"));
  static constexpr std::array<std::string_view, 2> names = {"kind", "token"};
  return read_record(v, members_of(v), names, {true, true}, [&](std::size_t i, const Value& f) {
    return i == 0 ? read_text(f, out.kind) : read_text(f, out.token);
  });
}

// One bad element fails the whole list. `out` then still holds the elements read before it, so it
// is meaningful only on success.
base::Status read_commands(const Value& v, std::vector<RecognizedCommand>& out) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  out.clear();
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    RecognizedCommand c;
    if (auto st = read_command(e, c); !st) return st;
    out.push_back(std::move(c));
  }
  return {};
}

base::Status read_latency(const Value& v, LatencyMs& out) {
  if (!v.is_object()) return std::unexpected(type_error(v, "struct LatencyMs"));
  static constexpr std::array<std::string_view, 2> names = {"provider", "postproc"};
  return read_record(v, members_of(v), names, {true, true}, [&](std::size_t i, const Value& f) {
    return read_u64(f, i == 0 ? out.provider : out.postproc);
  });
}

// `fields` holds the root's members without `type`, while `where` is the root itself, needed to
// report a missing field. The numbers in each `read` callback are positions in that case's
// `names`, so the names, the required flags and the callback must be changed together.
base::Result<ServerMessage> read_variant(std::size_t tag, const Value& where, const Members& fields) {
  switch (tag) {
    case 0: {
      SessionReady m;
      static constexpr std::array<std::string_view, 3> names = {"sessionId", "provider", "keytermsApplied"};
      auto st = read_record(where, fields, names, {true, true, true}, [&](std::size_t i, const Value& f) {
        switch (i) {
          case 0: return read_text(f, m.session_id);
          case 1: return read_enum(f, provider_names, "enum SpeechProvider", m.provider);
          default: return read_u32(f, m.keyterms_applied);
        }
      });
      if (!st) return std::unexpected(std::move(st.error()));
      return m;
    }
    case 1: {
      TranscriptPartial m;
      static constexpr std::array<std::string_view, 2> names = {"seq", "text"};
      auto st = read_record(where, fields, names, {true, true}, [&](std::size_t i, const Value& f) {
        return i == 0 ? read_u64(f, m.seq) : read_text(f, m.text);
      });
      if (!st) return std::unexpected(std::move(st.error()));
      return m;
    }
    case 2: {
      TranscriptFinal m;
      static constexpr std::array<std::string_view, 6> names = {"seq",      "text",       "rawText",
                                                                "commands", "deleteLast", "latencyMs"};
      // Only "commands" and "deleteLast" may be absent, leaving an empty list and false. Present
      // but null is still an error, because their readers demand an array and a boolean.
      auto st = read_record(where, fields, names, {true, true, true, false, false, true},
                            [&](std::size_t i, const Value& f) {
                              switch (i) {
                                case 0: return read_u64(f, m.seq);
                                case 1: return read_text(f, m.text);
                                case 2: return read_text(f, m.raw_text);
                                case 3: return read_commands(f, m.commands);
                                case 4: return read_bool(f, m.delete_last);
                                default: return read_latency(f, m.latency_ms);
                              }
                            });
      if (!st) return std::unexpected(std::move(st.error()));
      return m;
    }
    case 3: {
      SessionError m;
      static constexpr std::array<std::string_view, 3> names = {"code", "message", "retryable"};
      auto st = read_record(where, fields, names, {true, true, true}, [&](std::size_t i, const Value& f) {
        switch (i) {
          case 0: return read_enum(f, error_code_names, "enum SessionErrorCode", m.code);
          case 1: return read_text(f, m.message);
          default: return read_bool(f, m.retryable);
        }
      });
      if (!st) return std::unexpected(std::move(st.error()));
      return m;
    }
    default: {
      SessionClosed m;
      static constexpr std::array<std::string_view, 1> names = {"reason"};
      auto st = read_record(where, fields, names, {true}, [&](std::size_t, const Value& f) {
        return read_text(f, m.reason);
      });
      if (!st) return std::unexpected(std::move(st.error()));
      return m;
    }
  }
}

}  // namespace

// Indexes without a bounds check, so the argument must be a declared enumerator.
std::string_view to_wire(SpeechProvider provider) { return provider_names[static_cast<std::size_t>(provider)]; }

std::string_view to_wire(SessionErrorCode code) { return error_code_names[static_cast<std::size_t>(code)]; }

std::string encode_client_message(const ClientMessage& message) {
  json::Writer w;
  w.begin_object();
  // There is no catch-all handler, so adding an alternative to ClientMessage fails to compile
  // until it is encoded here. An AudioCommit with `client_ts` 5 gives
  // {"type":"audio.commit","clientTs":5}.
  std::visit(Overloaded{
                 [&](const SessionStart& m) { write_start(w, m); },
                 [&](const AudioCommit& m) {
                   w.member("type", "audio.commit");
                   if (m.client_ts) w.member("clientTs", *m.client_ts);
                 },
                 [&](const SessionCancel&) { w.member("type", "session.cancel"); },
                 [&](const SessionEnd&) { w.member("type", "session.end"); },
             },
             message);
  w.end_object();
  return w.take();
}

base::Result<ServerMessage> decode_server_message(std::string_view text) {
  // With this option, 1e400 in an unknown member does not stop the message from decoding, whereas
  // in "seq" it is reported as "number out of range".
  auto parsed = json::parse(text, {.out_of_range_as_infinity = true});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Value& root = *parsed;
  // Arrays and the other alternative encodings are not accepted: no gateway sends them.
  if (!root.is_object()) return std::unexpected(type_error(root, "internally tagged enum ServerMessage"));

  std::optional<std::size_t> tag;
  // `type` may come after the fields it governs, so they wait here until it is known. In
  // {"seq":1,"type":"transcript.partial","text":"a"}, "seq" is read only after the loop. The
  // pointers refer into `parsed`, which outlives the `read_variant` call.
  Members fields;
  fields.reserve(root.as_object().size());
  for (const auto& m : root.as_object()) {
    if (m.first != "type") {
      fields.push_back(&m);
      continue;
    }
    // Repeating the tag is refused even when both values agree.
    if (tag) return std::unexpected(json::duplicate_field(m.second, "type"));
    if (!m.second.is_string()) return std::unexpected(type_error(m.second, "variant identifier"));
    const auto& name = m.second.as_string();
    std::size_t i = 0;
    while (i < tag_names.size() && tag_names[i] != name) ++i;
    if (i == tag_names.size()) {
      return std::unexpected(
          json::unknown_variant(m.second, name, std::vector<std::string_view>(tag_names.begin(), tag_names.end())));
    }
    tag = i;
  }
  // Checked before any field is read, since without a tag there are no field names to read
  // against; an empty object ends here.
  if (!tag) return std::unexpected(json::missing_field(root, "type"));
  return read_variant(*tag, root, fields);
}

}  // namespace morvane::stream
