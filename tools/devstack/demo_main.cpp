// The demo: one complete dictation on the simulated desktop against the dev stack, then pictures
// of the overlay pill's states and the loading card from the Chromium host (their paths are
// printed). Exits 0 only when the dictated text arrived in the simulated notepad.

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "devstack/demo.hpp"
#include "devstack/pictures.hpp"

namespace {
void print_pictures(const std::filesystem::path& folder) {
  auto pictures = morvane::devstack::take_front_end_pictures(folder);
  if (!pictures) {
    fmt::print(stderr, "\nno pictures of the front-end: {}\n", pictures.error().full());
    return;
  }
  fmt::print("\nPictures of the front-end (Chromium, from the embedded pages):\n");
  for (const auto& p : *pictures) fmt::print("  {:<18} {}\n", p.name, p.file.string());
}
}  // namespace

int main(int argc, char** argv) {
  using namespace morvane;
  devstack::DemoOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--wav") {
      options.wav = argv[i + 1];
    } else if (key == "--text") {
      options.expected_text = argv[i + 1];
    } else if (key == "--answer") {
      options.gateway_answer = argv[i + 1];
    } else {
      fmt::print(stderr, "usage: morvane_demo --wav <file> [--text <expected>] [--answer <gateway answer>]\n");
      return 2;
    }
  }
  if (options.wav.empty()) {
    fmt::print(stderr, "usage: morvane_demo --wav <file> [--text <expected>] [--answer <gateway answer>]\n");
    return 2;
  }
  auto config = log::config_from_env();
  if (!std::getenv("MORVANE_LOG")) config.filter = *log::Filter::parse("warn");
  log::install(config);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fmt::print("Morvane demo: sign-in through the web app, one dictation from hotkey to text, then a note transfer into a\n"
             "record system.\n");
  fmt::print("Only Windows itself is simulated (desktop, windows, keyboard hook, microphone device, credential\n"
             "vault); the application, its audio chain, the network and the local services are real.\n\n");
  auto report = devstack::run_demo(options);
  for (const auto& line : report.timeline) fmt::print("{}\n", line);
  print_pictures(std::filesystem::temp_directory_path() / "morvane-demo-pictures");
  return report.text_arrived ? 0 : 1;
}
