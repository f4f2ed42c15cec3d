// Captures from simulated microphones through the real capture thread and channel.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <stdlib.h>

#include "audio/capture.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "platform/sim/audio.hpp"

namespace morvane::audio {
namespace {

using platform::SampleFormat;
using platform::StreamConfig;
using platform::sim::SimAudio;
using platform::sim::SimHold;
using platform::sim::SimInputDevice;
using platform::sim::SimPacing;
using platform::sim::SimSignal;

struct Rig {
  std::shared_ptr<SimAudio> audio = std::make_shared<SimAudio>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  CaptureContext ctx{audio, clock};
  GainCell gain = make_gain_cell(1.0f);
  CaptureReceiver rx;

  // The receiver is stored before the start is tried, so tests can check that the channel closed
  // even when the start failed.
  base::Result<CaptureHandle> start(std::optional<std::string> device, bool ns = false, bool gate = false) {
    auto [tx, r] = capture_channel();
    rx = std::move(r);
    return start_audio_capture(ctx, std::move(device), ns, gate, gain, std::move(tx));
  }
};

SimSignal constant(float value) {
  return SimSignal::callback([value](std::uint64_t, std::uint16_t) { return value; });
}

SimInputDevice mic(std::string name, StreamConfig config, std::size_t buffer_frames = 320,
                   SimSignal signal = SimSignal::silence()) {
  SimInputDevice d;
  d.name = std::move(name);
  d.config = config;
  d.buffer_frames = buffer_frames;
  d.signal = std::move(signal);
  return d;
}

// Takes what is queued without waiting. Level messages are thrown away, so a test that needs them
// reads the channel itself.
std::vector<std::vector<std::int16_t>> frames_of(CaptureReceiver& rx) {
  std::vector<std::vector<std::int16_t>> out;
  while (auto m = rx.try_recv())
    if (auto* s = std::get_if<CaptureSamples>(&*m)) out.push_back(s->pcm);
  return out;
}

// Polls for work another thread finishes at its own pace: 500 checks 10 ms apart, about five real
// seconds whatever the manual clock says.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Linux lists each thread of the process here, with its name in comm cut to 15 bytes, so a longer
// name would never match. A thread that ends during the scan leaves the line empty.
bool thread_named(std::string_view name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

// The whole road: a 44.1 kHz stereo 16-bit microphone delivering 10 ms buffers, pumped while the
// manual clock moves 10 ms per buffer. Frames and levels follow from the chain's arithmetic.
TEST(CaptureTest, StereoMicAt441kHzDeliversThePredictedFramesAndLevels) {
  Rig rig;
  const std::int16_t left_raw = 328, right_raw = 983;
  rig.audio->add_input(mic("Desk Mic", {2, 44100, SampleFormat::I16}, 441,
                           SimSignal::callback([=](std::uint64_t, std::uint16_t ch) {
                             // Dividing by 32768 is exact in float, and the device multiplies by
                             // 32768 again, so the chain sees precisely 328 and 983.
                             return static_cast<float>(ch == 0 ? left_raw : right_raw) / 32768.0f;
                           })));
  auto handle = rig.start("Desk Mic");
  ASSERT_TRUE(handle) << handle.error().full();
  EXPECT_TRUE(thread_named(capture_thread_os_name));

  // Expected messages: per buffer b, the frames it completes; a level before a frame when at
  // least 33 ms passed since the last one (the first frame always has one).
  const float mono = (static_cast<float>(left_raw) / 32767.0f + static_cast<float>(right_raw) / 32767.0f) / 2.0f;
  std::string expected_order;
  std::size_t frames_done = 0;
  long last_level_ms = -33;  // relative to the pipeline's creation, which happens before pumping
  for (int b = 1; b <= 100; ++b) {
    // The resampler moves 44100 / 16000 = 2.75625 inputs per output, and output m can be made once
    // input position m * 2.75625 has arrived. This counts the outputs at or before the last index,
    // 441b - 1: for b = 1, floor(440 / 2.75625) + 1 = 160, and for b = 2, 320, the first whole
    // frame.
    const long outputs = static_cast<long>(std::floor((441.0 * b - 1) / 2.75625)) + 1;
    for (; frames_done < static_cast<std::size_t>(outputs / 320); ++frames_done) {
      // Frames end at 20, 40, 60 ms and so on. The one at 20 ms has a level, 40 is only 20 ms
      // later and has none, 60 is 40 ms later and has one, so the order repeats as LSS.
      if (10L * b - last_level_ms >= 33) {
        expected_order += 'L';
        last_level_ms = 10L * b;
      }
      expected_order += 'S';
    }
  }

  std::string order;
  std::vector<float> levels;
  std::vector<std::vector<std::int16_t>> frames;
  for (int b = 1; b <= 100; ++b) {
    // The clock moves first, so buffer b is processed at 10b ms, as the expected order assumes.
    rig.clock->advance(std::chrono::milliseconds(10));
    ASSERT_EQ(rig.audio->pump("Desk Mic"), 1u);
    while (auto m = rig.rx.try_recv()) {
      if (auto* s = std::get_if<CaptureSamples>(&*m)) {
        order += 'S';
        frames.push_back(s->pcm);
      } else {
        order += 'L';
        levels.push_back(std::get<CaptureLevel>(*m).value);
      }
    }
  }
  EXPECT_EQ(frames.size(), 50u);  // one second: 16000 samples
  EXPECT_EQ(order, expected_order);
  for (const auto& f : frames) {
    ASSERT_EQ(f.size(), 320u);
    // A constant input interpolates to itself, so each sample is the same: (328 + 983) / 2 =
    // 655.5, truncated to 655.
    for (auto s : f) ASSERT_EQ(s, static_cast<std::int16_t>(std::trunc(mono * 32767.0f)));
  }
  for (float l : levels) EXPECT_NEAR(l, mono * 10.0f, 1e-5);

  // No polling follows: stopping has to close both the channel and the stream before it returns.
  stop_capture(std::move(*handle));
  EXPECT_TRUE(rig.rx.is_closed());
  EXPECT_EQ(rig.audio->open_input_streams("Desk Mic"), 0u);
}

// Each row prepares a fresh simulated host; a device of nullopt asks for the default one. The
// sender must be gone and no stream open by the time the error comes back, hence the checks
// without polling.
TEST(CaptureTest, StartFailuresReportTheirTextAndLeaveNothingRunning) {
  struct Row {
    const char* name;
    std::function<void(SimAudio&)> setup;
    std::optional<std::string> device;
    std::string error;
  };
  const StreamConfig mono16{1, 16000, SampleFormat::F32};
  const Row rows[] = {
      {"absent microphone", [&](SimAudio& a) { a.add_input(mic("Desk Mic", mono16)); }, "Headset",
       "audio capture failed to start: selected microphone not found: Headset"},
      {"letter case differs", [&](SimAudio& a) { a.add_input(mic("Desk Mic", mono16)); }, "desk mic",
       "audio capture failed to start: selected microphone not found: desk mic"},
      {"no default device", [&](SimAudio& a) { a.add_input(mic("Desk Mic", mono16)); }, std::nullopt,
       "audio capture failed to start: no default input device"},
      {"enumeration fails",
       [&](SimAudio& a) {
         a.add_input(mic("Desk Mic", mono16));
         a.fail_enumeration(true);
       },
       "Desk Mic", "audio capture failed to start: listing input devices"},
      {"no default config",
       [&](SimAudio& a) {
         auto d = mic("Desk Mic", mono16);
         d.config.reset();
         a.add_input(d);
         a.set_default_input("Desk Mic");
       },
       std::nullopt, "audio capture failed to start: querying default input config"},
      {"32-bit integer device", [&](SimAudio& a) { a.add_input(mic("Desk Mic", {1, 16000, SampleFormat::I32})); },
       "Desk Mic", "audio capture failed to start: unsupported input sample format: I32"},
      {"64-bit float device", [&](SimAudio& a) { a.add_input(mic("Desk Mic", {2, 48000, SampleFormat::F64})); },
       "Desk Mic", "audio capture failed to start: unsupported input sample format: F64"},
      {"stream cannot be built",
       [&](SimAudio& a) {
         auto d = mic("Desk Mic", mono16);
         d.build_error = "device busy";
         a.add_input(d);
       },
       "Desk Mic", "audio capture failed to start: device busy"},
      {"stream cannot start",
       [&](SimAudio& a) {
         auto d = mic("Desk Mic", mono16);
         d.start_fails = true;
         a.add_input(d);
       },
       "Desk Mic", "audio capture failed to start: starting audio stream"},
  };
  for (const Row& r : rows) {
    Rig rig;
    r.setup(*rig.audio);
    auto handle = rig.start(r.device);
    ASSERT_FALSE(handle) << r.name;
    EXPECT_EQ(handle.error().full(), r.error) << r.name;
    EXPECT_TRUE(rig.rx.is_closed()) << r.name;
    // In the Headset row Desk Mic is present, so this also shows that it was not opened in place
    // of the missing one.
    EXPECT_EQ(rig.audio->open_input_streams("Desk Mic"), 0u) << r.name;
  }
}

TEST(CaptureTest, FirstOfTwoSameNamedDevicesIsUsedAndUnnamedOnesAreSkipped) {
  Rig rig;
  // Three devices share a name and differ in signal, so the first sample tells which was opened:
  // 0.1 gives 3276, 0.2 would give 6553 and 0.3 would give 9830.
  auto broken = mic("USB Mic", {1, 16000, SampleFormat::F32}, 320, constant(0.3f));
  broken.name_fails = true;
  rig.audio->add_input(broken);
  rig.audio->add_input(mic("USB Mic", {1, 16000, SampleFormat::F32}, 320, constant(0.1f)));
  rig.audio->add_input(mic("USB Mic", {1, 16000, SampleFormat::F32}, 320, constant(0.2f)));
  auto handle = rig.start("USB Mic");
  ASSERT_TRUE(handle) << handle.error().full();
  EXPECT_EQ(rig.audio->pump("USB Mic"), 1u);  // only the stream that was opened delivers
  auto frames = frames_of(rig.rx);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], to_pcm16(0.1f));
}

TEST(CaptureTest, IntegerFormatsAreConvertedAsTheDeviceDeliversThem) {
  struct Row {
    const char* name;
    SampleFormat format;
    float signal;  // see SimSignal: delivered as round(x * 32768) (+ 32768 for U16)
    std::int16_t pcm;
  };
  // Signed samples are divided by 32767: -32768 lands just below -1 and is clamped, and 32767 is
  // exactly 1. Unsigned ones fit (v - 32768) / 32768, so 65535 becomes 32767 / 32768, and times
  // 32767 that is 32766.00003, truncated to 32766. The half row repeats the float arithmetic
  // because the divide and multiply need not give back 16384 exactly.
  const Row rows[] = {
      {"I16 minimum is slightly below -1 and clamps", SampleFormat::I16, -1.0f, -32767},
      {"I16 maximum", SampleFormat::I16, 32767.0f / 32768.0f, 32767},
      {"I16 half", SampleFormat::I16, 0.5f, static_cast<std::int16_t>(std::trunc(16384.0f / 32767.0f * 32767.0f))},
      {"U16 zero is -1", SampleFormat::U16, -1.0f, -32767},
      {"U16 midpoint is silence", SampleFormat::U16, 0.0f, 0},
      {"U16 maximum", SampleFormat::U16, 32767.0f / 32768.0f, 32766},
      {"F32 over range clamps", SampleFormat::F32, 1.2f, 32767},
  };
  for (const Row& r : rows) {
    Rig rig;
    rig.audio->add_input(mic("Mic", {1, 16000, r.format}, 320, constant(r.signal)));
    rig.audio->set_default_input("Mic");
    auto handle = rig.start(std::nullopt);
    ASSERT_TRUE(handle) << r.name;
    rig.audio->pump("Mic");
    auto frames = frames_of(rig.rx);
    ASSERT_EQ(frames.size(), 1u) << r.name;
    EXPECT_EQ(frames[0][0], r.pcm) << r.name;
  }
}

TEST(CaptureTest, AStartThatNeverReportsTimesOutAfterFiveSecondsOfTheClock) {
  Rig rig;
  auto hold = std::make_shared<SimHold>();
  auto d = mic("Slow Mic", {1, 16000, SampleFormat::F32});
  d.hold_build = hold;
  rig.audio->add_input(d);
  rig.audio->set_default_input("Slow Mic");

  std::atomic<bool> returned{false};
  std::thread advancer([&] {
    // The clock stands still until the stream build is being held, so the timeout cannot come from
    // anything earlier in the start.
    hold->wait_reached(1);
    // Steps go on until the start returns, so the test need not know when the waiting began; ten
    // steps of 500 ms make up the five seconds.
    while (!returned) {
      rig.clock->advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto started = rig.clock->now();
  auto handle = rig.start(std::nullopt);
  returned = true;
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would end the whole program.
  advancer.join();
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().full(), "audio capture start timed out");
  EXPECT_GE(rig.clock->now() - started, capture_start_timeout);

  // The late stream is closed as soon as it opened, and the channel closes with it.
  hold->release();
  // Polled, because the failed start came back while its thread was still held in the build; that
  // thread cleans up once released.
  EXPECT_TRUE(eventually([&] { return rig.rx.is_closed(); }));
  EXPECT_TRUE(eventually([&] { return rig.audio->open_input_streams("Slow Mic") == 0; }));
}

TEST(CaptureTest, AThreadThatDiesBeforeReportingEndsTheWaitAtOnce) {
  Rig rig;
  auto d = mic("Faulty Mic", {1, 16000, SampleFormat::F32});
  d.build_throws = true;
  rig.audio->add_input(d);
  const auto before = rig.clock->now();
  auto handle = rig.start("Faulty Mic");  // the clock never moves: no five-second wait
  ASSERT_FALSE(handle);
  // The text is the same as for a real timeout, so only the unmoved clock tells the two cases
  // apart.
  EXPECT_EQ(handle.error().full(), "audio capture start timed out");
  EXPECT_EQ(rig.clock->now(), before);
  EXPECT_TRUE(eventually([&] { return rig.rx.is_closed(); }));
}

TEST(CaptureTest, AStreamErrorIsLoggedAndTheCaptureGoesOn) {
  log::Capture logs;
  Rig rig;
  rig.audio->add_input(mic("Mic", {1, 16000, SampleFormat::F32}, 320, constant(0.1f)));
  auto handle = rig.start("Mic");
  ASSERT_TRUE(handle);
  rig.audio->pump("Mic");
  rig.audio->remove_device("Mic");
  EXPECT_TRUE(logs.contains("audio stream error: the device was removed"));
  EXPECT_EQ(frames_of(rig.rx).size(), 1u);
  EXPECT_FALSE(rig.rx.is_closed());  // still running until it is stopped
  handle->stop();
  EXPECT_TRUE(rig.rx.is_closed());
}

TEST(CaptureTest, AGoneReaderDoesNotDisturbTheCapture) {
  Rig rig;
  rig.audio->add_input(mic("Mic", {2, 48000, SampleFormat::F32}, 480, constant(0.1f)));
  auto handle = rig.start("Mic");
  ASSERT_TRUE(handle);
  rig.rx.close();
  // Twenty buffers of 480 at 48 kHz are 3200 output samples, ten frames, all sent into the closed
  // channel.
  EXPECT_EQ(rig.audio->pump("Mic", 20), 20u);
  stop_capture(std::move(*handle));
  EXPECT_EQ(rig.audio->open_input_streams("Mic"), 0u);
}

// A 16-bit WAV file in a fresh folder, played by a 16 kHz microphone: its samples, then silence.
TEST(CaptureTest, WavFileMicrophonePlaysTheFileThenSilence) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-audio-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own buffer,
  // and dir is set only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  std::vector<std::int16_t> pcm(400);
  // Values step by 97 modulo 2001: -1000, -903, -806 and so on. As 97 and 2001 share no factor,
  // none of the 400 repeats, so a shifted or repeated sample would show.
  for (std::size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<std::int16_t>(static_cast<int>(k * 97 % 2001) - 1000);
  {
    // The stream lives in its own block so that the file is flushed and closed before it is read
    // back.
    std::ofstream f(dir / "speech.wav", std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(pcm.size() * 2);
    f.write("RIFF", 4);
    // Bytes that follow this field: 4 for WAVE, 24 for the format chunk, 8 for the data header and
    // 800 of samples, 836 in all.
    u32(36 + data_bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(data_bytes);
    f.write(reinterpret_cast<const char*>(pcm.data()), data_bytes);
  }
  auto signal = SimSignal::wav(dir / "speech.wav");
  ASSERT_TRUE(signal) << signal.error().full();

  Rig rig;
  rig.audio->add_input(mic("File Mic", {1, 16000, SampleFormat::I16}, 320, *signal));
  auto handle = rig.start("File Mic");
  ASSERT_TRUE(handle) << handle.error().full();
  rig.audio->pump("File Mic", 2);
  auto frames = frames_of(rig.rx);
  ASSERT_EQ(frames.size(), 2u);
  // Two buffers make 640 samples: 400 from the file, then 240 of silence. One unit of slack covers
  // the truncation after dividing and multiplying by 32767.
  for (std::size_t k = 0; k < 640; ++k) {
    const int expected = k < pcm.size() ? pcm[k] : 0;
    ASSERT_NEAR(frames[k / 320][k % 320], expected, 1) << k;
  }
  std::filesystem::remove_all(dir);
}

TEST(CaptureTest, RealTimeDeviceDeliversFromItsOwnThreadUntilStopped) {
  Rig rig;
  // Nothing advances a manual clock here, so the context gets the system clock before the start.
  rig.ctx.clock = base::system_clock();
  auto d = mic("Live Mic", {2, 48000, SampleFormat::F32}, 480, SimSignal::sine(440.0, 0.5f, 48000.0));
  d.pacing = SimPacing::real_time;
  rig.audio->add_input(d);
  rig.audio->set_default_input("Live Mic");
  auto handle = rig.start(std::nullopt);
  ASSERT_TRUE(handle) << handle.error().full();
  std::size_t frames = 0;
  int nonzero = 0;
  EXPECT_TRUE(eventually([&] {
    // Each poll empties the channel, so the counts have to add up across polls. Three frames need
    // about 60 ms.
    for (auto& f : frames_of(rig.rx)) {
      ++frames;
      nonzero += std::count_if(f.begin(), f.end(), [](std::int16_t s) { return s != 0; });
    }
    return frames >= 3;
  }));
  EXPECT_GT(nonzero, 0);
  stop_capture(std::move(*handle));
  frames_of(rig.rx);
  EXPECT_TRUE(rig.rx.is_closed());
}

}  // namespace
}  // namespace morvane::audio
