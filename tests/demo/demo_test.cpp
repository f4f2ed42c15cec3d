// The demo's success check, against the dev stack on the simulated desktop (real time: the
// demo is the program's own main road, with the system clock). A test binary of its own,
// because the process-wide synthetic-input guard must not mix this clock with manual ones.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "devstack/demo.hpp"

namespace morvane::devstack {
namespace {

using namespace std::chrono_literals;

// Half a second of a tone: the check needs some audio, not speech.
std::filesystem::path demo_recording() {
  auto dir = std::filesystem::temp_directory_path() / ("morvane-demo-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "tone.wav";
  const std::uint32_t rate = 48000, samples = rate / 2;
  std::string data;
  for (std::uint32_t i = 0; i < samples; ++i) {
    auto v = static_cast<std::int16_t>(8000.0 * std::sin(2 * 3.14159265 * 300.0 * i / rate));
    data.push_back(static_cast<char>(v & 0xff));
    data.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::string wav = "RIFF" + le32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + le32(16) + le16(1) +
                    le16(1) + le32(rate) + le32(rate * 2) + le16(2) + le16(16) + "data" +
                    le32(static_cast<std::uint32_t>(data.size())) + data;
  std::ofstream(path, std::ios::binary) << wav;
  return path;
}

TEST(Demo, SucceedsOnlyWhenTheExpectedTextArrives) {
  auto wav = demo_recording();
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    bool arrives;
  };
  for (const Case& c : {Case{"the gateway answers the expected text", std::nullopt, true},
                        Case{"the gateway answers something else", "Något helt annat.", false}}) {
    SCOPED_TRACE(c.name);
    DemoOptions options;
    options.wav = wav;
    options.gateway_answer = c.answer;
    options.hold = 300ms;
    auto report = run_demo(options);
    // The desktop signed in through the web-app peer's login before it dictated.
    EXPECT_TRUE(report.signed_in) << ::testing::PrintToString(report.timeline);
    EXPECT_EQ(report.text_arrived, c.arrives) << ::testing::PrintToString(report.timeline);
    EXPECT_EQ(report.notepad_text, c.answer.value_or(options.expected_text));
    // Then the note page of the web app sends the note with the dictated text through the bridge,
    // and it lands in the modelled record system, field by field.
    EXPECT_EQ(report.transfer_answer,
              R"({"type":"TRANSFER_NOTE_RESPONSE","requestId":"note-2","success":true,"details":{"Anamnes":{"ok":true},)"
              R"("Bedömning":{"ok":true},"Diagnos":{"ok":true},"Kontaktorsak":{"ok":true},"Plan":{"ok":true},)"
              R"("Status":{"ok":true}},"source":"morvane-extension","version":1,"bridge":"morvane-dictate"})");
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"Kontaktorsak", "Hosta sedan en vecka."},         {"Anamnes", report.notepad_text},
        {"Status", "AT gott. Pulm: normala andningsljud."}, {"Bedömning", "Trolig virusinfektion."},
        {"Plan", "Åter vid försämring."},                   {"Diagnos", "J06.9"}};
    EXPECT_EQ(report.record_fields, fields);
  }
  std::filesystem::remove_all(wav.parent_path());
}

}  // namespace
}  // namespace morvane::devstack
