// tone_feeder FIFO [SPEECH]: writes a 440 Hz tone of amplitude 0.5 as 16 kHz mono s16le into
// FIFO, 20 ms at a time at the pace it would be spoken (a pipe source delivers only what is
// written, and as fast as it is written), until it is ended. With SPEECH (raw 16 kHz mono s16le
// samples) it writes that recording instead, over and over.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: tone_feeder FIFO [SPEECH]\n");
    return 2;
  }
  std::vector<std::int16_t> speech;
  if (argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    speech.resize(bytes.size() / sizeof(std::int16_t));
    for (std::size_t i = 0; i < speech.size(); ++i) {
      speech[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                            (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    if (speech.empty()) {
      std::fprintf(stderr, "%s: no samples\n", argv[2]);
      return 1;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = ::open(argv[1], O_WRONLY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  constexpr int rate = 16000;
  constexpr int chunk = rate / 50;
  constexpr double two_pi = 6.283185307179586;
  std::vector<std::int16_t> samples(chunk);
  std::uint64_t n = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    for (auto& s : samples) {
      if (!speech.empty()) {
        s = speech[n++ % speech.size()];
        continue;
      }
      s = static_cast<std::int16_t>(std::lround(0.5 * 32767.0 * std::sin(two_pi * 440.0 * static_cast<double>(n++) / rate)));
    }
    const auto* p = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * sizeof(std::int16_t);
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0) return 0;  // the reader is gone
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
}
