// tone_feeder FIFO: writes a 440 Hz tone of amplitude 0.5 as 16 kHz mono s16le into FIFO, 20 ms
// at a time at the pace it would be spoken (a pipe source delivers only what is written, and
// as fast as it is written), until it is ended.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tone_feeder FIFO\n");
    return 2;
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
