#pragma once
// One complete dictation on the simulated desktop against the dev stack, as a user makes it: the
// desktop signs in through the web-app peer's login (in the web-app view, in a headless
// Chromium), a notepad has the focus, the microphone plays a recording, the hotkey goes down and
// up through the low-level hook path, the gateway streams partials and the final text back, and the text
// is typed into the notepad. Only Windows itself is simulated; the application code, the
// network, the audio chain and the services are the real ones.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane::devstack {

struct DemoOptions {
  std::filesystem::path wav;  // 16-bit or float mono at 48 kHz
  // What the dictation should put into the notepad.
  std::string expected_text = "Patienten mår bra och har inga besvär.";
  // What the dev stack's gateway answers; none: the expected text.
  std::optional<std::string> gateway_answer;
  // How long the hotkey is held after the dictation started; none: the recording's length
  // plus 300 ms.
  std::optional<std::chrono::milliseconds> hold;
};

struct DemoReport {
  bool signed_in = false;  // through the web-app peer's login, before the dictation
  bool text_arrived = false;
  std::string notepad_text;
  // The note transfer into the modelled record system after the dictation: its answer and
  // what each field holds afterwards, by heading.
  std::string transfer_answer;
  std::vector<std::pair<std::string, std::string>> record_fields;
  std::vector<std::string> timeline;  // readable lines, in order
};

DemoReport run_demo(const DemoOptions& options);

}  // namespace morvane::devstack
