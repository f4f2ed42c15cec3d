// The capture chain's cost: 48 kHz stereo device buffers of 480 frames to 16 kHz PCM16 frames,
// with and without noise suppression, and the time from opening a simulated microphone to its
// first frame. Allocations are counted by replacing the global operator new in this program.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

#include "audio/capture.hpp"
#include "audio/pipeline.hpp"
#include "platform/sim/audio.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

// The replaced pair is malloc/free on both sides; GCC cannot see that and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace morvane::audio {
namespace {

std::vector<float> stereo_buffer(std::size_t index) {
  std::vector<float> b(960);
  for (std::size_t f = 0; f < 480; ++f) {
    const double t = static_cast<double>(index * 480 + f) / 48000.0;
    b[2 * f] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t));
    b[2 * f + 1] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 330.0 * t));
  }
  return b;
}

void run_chain(benchmark::State& state, bool noise_suppression) {
  auto [tx, rx] = capture_channel();
  AudioPipeline pipeline(48000, noise_suppression, false, make_gain_cell(1.2f), std::move(tx));
  std::vector<std::vector<float>> buffers;
  for (std::size_t i = 0; i < 100; ++i) buffers.push_back(stereo_buffer(i));
  std::size_t i = 0, frames = 0;
  const std::uint64_t allocs_before = allocations.load();
  for (auto _ : state) {
    pipeline.downmix_to_mono(buffers[i++ % buffers.size()], 2);
    while (auto m = rx.try_recv()) frames += std::holds_alternative<CaptureSamples>(*m);
  }
  const std::uint64_t allocs = allocations.load() - allocs_before;
  // Each buffer is 10 ms of audio: the rate of audio seconds per second is the real-time factor.
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.01,
                                                    benchmark::Counter::kIsRate);
  state.counters["allocs_per_frame"] = frames ? static_cast<double>(allocs) / static_cast<double>(frames) : 0.0;
}

void BM_ChainWithoutSuppression(benchmark::State& state) { run_chain(state, false); }
void BM_ChainWithSuppression(benchmark::State& state) { run_chain(state, true); }
BENCHMARK(BM_ChainWithoutSuppression);
BENCHMARK(BM_ChainWithSuppression);

void BM_CaptureStartToFirstFrame(benchmark::State& state) {
  auto audio = std::make_shared<platform::sim::SimAudio>();
  platform::sim::SimInputDevice d;
  d.name = "Bench Mic";
  d.config = platform::StreamConfig{2, 48000, platform::SampleFormat::F32};
  d.buffer_frames = 960;  // the first buffer already completes a frame
  d.pacing = platform::sim::SimPacing::real_time;
  d.signal = platform::sim::SimSignal::sine(440.0, 0.3f, 48000.0);
  audio->add_input(d);
  CaptureContext ctx{audio};
  auto gain = make_gain_cell(1.0f);
  for (auto _ : state) {
    auto [tx, rx] = capture_channel();
    auto handle = start_audio_capture(ctx, std::string("Bench Mic"), false, false, gain, std::move(tx));
    if (!handle) {
      state.SkipWithError(handle.error().full().c_str());
      return;
    }
    for (;;) {
      auto m = rx.try_recv();
      if (m && std::holds_alternative<CaptureSamples>(*m)) break;
    }
    state.PauseTiming();
    stop_capture(std::move(*handle));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CaptureStartToFirstFrame)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
}  // namespace morvane::audio

BENCHMARK_MAIN();
