/*
 * Pins down the JSON text of the streaming protocol in both directions. Client messages are
 * encoded and compared byte for byte, so member order, escapes and left-out optional members all
 * count. Server texts are decoded and compared with whole message values, or must fail with an
 * error about the first problem. The tests are tables: the helper functions build messages with
 * fixed values that the literals repeat, so a change to one needs the same change in the other.
 */
#include "stream/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::stream {
namespace {

struct EncodeCase {
  const char* name;
  ClientMessage message;
  std::string expected;
};

// Leaves interim_results, keyterms, lexicon_version and snippets at their defaults. The expected
// text then has interimResults as false and omits the other three.
SessionStart minimal_start() {
  SessionStart s;
  s.session_id = "0f8e7a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b";
  s.language = "sv";
  s.mode = HotkeyMode::push;
  s.style = WritingStyle::formal;
  s.app_category = AppCategory::ehr;
  return s;
}

SessionStart full_start() {
  SessionStart s = minimal_start();
  s.mode = HotkeyMode::toggle;
  s.style = WritingStyle::casual;
  s.app_category = AppCategory::word_processor;
  s.interim_results = true;
  s.keyterms = {"hjärtsvikt", "EKG"};
  s.lexicon_version = "v2";
  // Filled out of order: the text must come out in byte order (upper case before lower case).
  s.snippets = {{"b", "två"}, {"a", "ett"}, {"B", "TVÅ"}};
  return s;
}

SessionStart escaped_language() {
  SessionStart s = minimal_start();
  s.language = "s\"v\nå\x1b\x7f/\\\t";
  return s;
}

TEST(EncodeClientMessage, WritesEachMessageByteForByte) {
  // The three start cases share this prefix, so it depends on the session id set in minimal_start.
  const std::string head = R"({"type":"session.start","protocolVersion":1,"sessionId":"0f8e7a4c-1b2d-4e3f-8a9b-0c1d2e3f4a5b",)";
  // The largest commit time is 2^64 - 1, which a double can't hold exactly, so the number has to
  // stay an unsigned 64-bit integer until it is written. A commit without a time leaves clientTs
  // out instead of writing null.
  const EncodeCase cases[] = {
      {"start without optional members", minimal_start(),
       head + R"("language":"sv","mode":"push","style":"formal","appCategory":"ehr","sampleRate":16000,)"
              R"("encoding":"pcm_s16le","interimResults":false})"},
      {"start with every member", full_start(),
       head + R"("language":"sv","mode":"toggle","style":"casual","appCategory":"word_processor",)"
              R"("sampleRate":16000,"encoding":"pcm_s16le","interimResults":true,"keyterms":["hjärtsvikt","EKG"],)"
              R"("lexiconVersion":"v2","snippets":{"B":"TVÅ","a":"ett","b":"två"}})"},
      {"minimal escapes", escaped_language(),
       head + "\"language\":\"s\\\"v\\nå\\u001b\x7f/\\\\\\t\",\"mode\":\"push\",\"style\":\"formal\","
              "\"appCategory\":\"ehr\",\"sampleRate\":16000,\"encoding\":\"pcm_s16le\",\"interimResults\":false}"},
      {"commit without time", AudioCommit{}, R"({"type":"audio.commit"})"},
      {"commit with time", AudioCommit{1700000000123u}, R"({"type":"audio.commit","clientTs":1700000000123})"},
      {"commit at the largest time", AudioCommit{18446744073709551615u},
       R"({"type":"audio.commit","clientTs":18446744073709551615})"},
      {"cancel", SessionCancel{}, R"({"type":"session.cancel"})"},
      {"end", SessionEnd{}, R"({"type":"session.end"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_client_message(c.message), c.expected) << c.name;
  }
}

// A ServerMessage can hold any of the message types, so comparing with expected checks which type
// came out as well as its members.
struct AcceptCase {
  const char* name;
  std::string text;
  ServerMessage expected;
};

// The fixed seq, text and raw_text must match the transcript.final literals in the accept table;
// only the parts that vary are parameters.
TranscriptFinal final_of(std::vector<RecognizedCommand> commands, bool delete_last, LatencyMs latency) {
  TranscriptFinal f;
  f.seq = 7;
  f.text = "Hej.";
  f.raw_text = "hej";
  f.commands = std::move(commands);
  f.delete_last = delete_last;
  f.latency_ms = latency;
  return f;
}

TEST(DecodeServerMessage, AcceptsWellFormedMessages) {
  // The outer object is one level and the 126 arrays inside it are the rest, 127 in all.
  const std::string deep_ignored =
      R"({"type":"transcript.partial","seq":3,"text":"a","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // Unknown members are skipped inside nested objects too, such as z in a command and queue in
  // latencyMs. Missing commands and deleteLast fall back to an empty list and false. The tag may
  // stand last, so the fields can't be given a meaning before it is found. A command's kind is
  // free text, unlike provider and the error code, which must match a known name.
  const AcceptCase cases[] = {
      {"partial", R"({"type":"transcript.partial","seq":3,"text":"hej då"})", TranscriptPartial{3, "hej då"}},
      {"tag last", R"({"seq":3,"text":"hej då","type":"transcript.partial"})", TranscriptPartial{3, "hej då"}},
      {"unknown member with a nested object", R"({"type":"transcript.partial","x":{"y":[1,null]},"seq":3,"text":"a"})",
       TranscriptPartial{3, "a"}},
      {"white space after the value", "{\"type\":\"transcript.partial\",\"seq\":3,\"text\":\"a\"} \r\n\t\n",
       TranscriptPartial{3, "a"}},
      {"escapes decoded", R"({"type":"transcript.partial","seq":0,"text":"a\"\u00e5\n"})",
       TranscriptPartial{0, "a\"å\n"}},
      {"largest seq", R"({"type":"transcript.partial","seq":18446744073709551615,"text":""})",
       TranscriptPartial{18446744073709551615u, ""}},
      {"127 levels of nesting", deep_ignored, TranscriptPartial{3, "a"}},
      {"final with defaults", R"({"type":"transcript.final","seq":7,"text":"Hej.","rawText":"hej","latencyMs":{"provider":120,"postproc":8}})",
       final_of({}, false, {120, 8})},
      {"final with every field",
       R"({"type":"transcript.final","seq":7,"text":"Hej.","rawText":"hej","commands":[{"kind":"Whatever Kind","token":"ny rad","z":1}],"deleteLast":true,"latencyMs":{"provider":1,"postproc":2,"queue":3}})",
       final_of({{"Whatever Kind", "ny rad"}}, true, {1, 2})},
      {"ready at the u32 limit",
       R"({"type":"session.ready","sessionId":"s-1","provider":"elevenlabs","keytermsApplied":4294967295})",
       SessionReady{"s-1", SpeechProvider::elevenlabs, 4294967295u}},
      {"error", R"({"type":"session.error","code":"PROTOCOL_ERROR","message":"bad frame","retryable":false})",
       SessionError{SessionErrorCode::protocol_error, "bad frame", false}},
      {"closed", R"({"type":"session.closed","reason":"idle"})", SessionClosed{"idle"}},
      // An ignored member may hold any number, even one beyond a double's range.
      {"out-of-range number ignored", R"({"type":"session.closed","reason":"r","x":1e400})", SessionClosed{"r"}},
      {"out-of-range numbers ignored at depth",
       R"({"type":"transcript.final","seq":7,"text":"Hej.","rawText":"hej","commands":[{"kind":"k","token":"t","z":-1E+999}],"latencyMs":{"provider":1,"postproc":2,"q":[1e400,"1e400"]}})",
       final_of({{"k", "t"}}, false, {1, 2})},
  };
  for (const auto& c : cases) {
    auto got = decode_server_message(c.text);
    // The text after << is built only when the assertion fails, so error() is read only when there
    // is one. A failure also ends the test before the result is dereferenced.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

struct RejectCase {
  const char* name;
  std::string text;
  const char* error_contains;  // names the first problem
};

// Number limits are checked on both sides with the accept table: keytermsApplied takes 4294967295
// but not 4294967296. 2.0 and 1e3 are refused although their values are whole, because the count
// must be written as a plain integer.
TEST(DecodeServerMessage, RejectsTheFirstProblem) {
  // 127 arrays plus the outer object make 128 levels, one more than is accepted, even though x is
  // an ignored member.
  const std::string too_deep =
      R"({"type":"transcript.partial","seq":3,"text":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Has no braces, so that a case can add a second copy of a member or text after the closing
  // brace.
  const std::string partial = R"("type":"transcript.partial","seq":3,"text":"a")";
  // Several cases hold two faults to fix which one is reported. Syntax comes first, then the tag,
  // then a bad value, and last a missing field in declared order. Optional members may be left out
  // but may not be null. The column given for an out-of-range number is that of its last
  // character: in {"type":1e400} the number fills columns 9 to 13, so the error says column 13.
  const RejectCase cases[] = {
      {"empty frame", "", ""},
      {"syntax error", R"({"type":"transcript.partial","seq":3,})", ""},
      {"syntax error in an ignored member wins over the tag", R"({"type":"nope","x":[1,]})", ""},
      {"second value", "{" + partial + "} {}", ""},
      {"trailing character", "{" + partial + "}x", ""},
      {"array", R"(["transcript.partial",3,"a"])", ""},
      {"bare string", R"("session.closed")", ""},
      {"null", "null", ""},
      {"no tag", R"({"seq":3,"text":"a"})", "type"},
      {"numeric tag", R"({"type":1,"seq":3,"text":"a"})", ""},
      {"tag in other letter case", R"({"type":"Transcript.Partial","seq":3,"text":"a"})", "Transcript.Partial"},
      {"unknown tag lists the known ones", R"({"type":"transcript.interim"})", "session.closed"},
      {"bad tag wins over a bad field before it", R"({"seq":"x","type":"nope"})", "nope"},
      {"tag twice with the same value", "{" + partial + R"(,"type":"transcript.partial"})", "type"},
      {"field twice with the same value", "{" + partial + R"(,"text":"a"})", "text"},
      {"too deep", too_deep, ""},
      {"bad value wins over a missing field", R"({"type":"transcript.partial","seq":"3"})", "string"},
      {"first missing field in declared order", R"({"type":"transcript.final","latencyMs":{"provider":1,"postproc":2}})",
       "seq"},
      {"commands null",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","commands":null,"latencyMs":{"provider":1,"postproc":2}})",
       "null"},
      {"deleteLast null",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","deleteLast":null,"latencyMs":{"provider":1,"postproc":2}})",
       "null"},
      {"deleteLast as text",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","deleteLast":"true","latencyMs":{"provider":1,"postproc":2}})",
       "true"},
      {"no latency", R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a"})", "latencyMs"},
      {"latency without postproc", R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","latencyMs":{"provider":1}})",
       "postproc"},
      {"command kind twice",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","commands":[{"kind":"k","kind":"k","token":"t"}],"latencyMs":{"provider":1,"postproc":2}})",
       "kind"},
      {"command not an object",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","commands":["k"],"latencyMs":{"provider":1,"postproc":2}})",
       ""},
      {"closed without reason", R"({"type":"session.closed"})", "reason"},
      {"unknown error code", R"({"type":"session.error","code":"AUTH_EXPIRED","message":"m","retryable":true})",
       "AUTH_EXPIRED"},
      {"error without retryable", R"({"type":"session.error","code":"INTERNAL","message":"m"})", "retryable"},
      {"u32 overflow", R"({"type":"session.ready","sessionId":"s","provider":"morvane","keytermsApplied":4294967296})",
       "4294967296"},
      {"negative count", R"({"type":"session.ready","sessionId":"s","provider":"morvane","keytermsApplied":-1})", "-1"},
      {"count with a fraction", R"({"type":"session.ready","sessionId":"s","provider":"morvane","keytermsApplied":2.0})",
       ""},
      {"count with an exponent", R"({"type":"session.ready","sessionId":"s","provider":"morvane","keytermsApplied":1e3})",
       ""},
      {"provider in other letter case",
       R"({"type":"session.ready","sessionId":"s","provider":"ElevenLabs","keytermsApplied":1})", "ElevenLabs"},
      {"seq as a string of digits", R"({"type":"transcript.partial","seq":"3","text":"a"})", ""},
      {"seq above u64", R"({"type":"transcript.partial","seq":18446744073709551616,"text":"a"})", ""},
      {"text null", R"({"type":"transcript.partial","seq":3,"text":null})", "null"},
      // An out-of-range number where a value is read is still refused, at its place.
      {"seq out of range", R"({"type":"transcript.partial","seq":1e400,"text":"a"})",
       "number out of range at line 1 column 40"},
      {"latency out of range",
       R"({"type":"transcript.final","seq":1,"text":"a","rawText":"a","latencyMs":{"provider":-1e400,"postproc":2}})",
       "number out of range at line 1 column 90"},
      {"tag out of range", R"({"type":1e400})", "number out of range at line 1 column 13"},
      {"syntax error after an out-of-range number", R"({"type":"session.closed","reason":"r","x":1e400,})", ""},
      // Echoed outside values stay on one line, their control characters escaped.
      {"tag with a line break", R"({"type":"\n2026 ERROR forged"})", "unknown variant `\\n2026 ERROR forged`"},
      {"code with control characters", R"({"type":"session.error","code":"A\r\u001b[31m\u2028B","message":"m","retryable":true})",
       "unknown variant `A\\r\\u{001b}[31m\\u{2028}B`"},
  };
  for (const auto& c : cases) {
    auto got = decode_server_message(c.text);
    // ASSERT is needed here, since error() below may be read only on a failed result.
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string text = got.error().full();
    // A JSON \n in a tag decodes to a real line break, which would split the error text if echoed
    // as it is. The error has to spell it as a backslash and an n again.
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.error_contains), std::string::npos) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace morvane::stream
