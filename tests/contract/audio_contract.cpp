/*
 * Holds the host's audio backend to two promises: the default microphone delivers a known tone,
 * and the default output plays float samples and refuses another format. The recording callback
 * collects one channel under a lock while the test waits in real time. The stream is then closed,
 * and the last second is measured for loudness and pitch. A host that reports no microphone
 * support skips both tests.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "contract/host.hpp"
#include "platform/audio.hpp"

namespace morvane::contract {
namespace {

using platform::InputBuffer;

// The first channel of a delivered buffer as samples in [-1, 1].
void append_first_channel(const InputBuffer& buffer, std::uint16_t channels, std::vector<float>& out) {
  std::visit(
      [&](const auto& span) {
        using T = typename std::decay_t<decltype(span)>::value_type;
        // The samples of all channels are interleaved, so the step picks the first of each frame:
        // indices 0, 2, 4 with two channels. `channels` must be at least 1, or the loop would
        // never move on.
        for (std::size_t i = 0; i < span.size(); i += channels) {
          if constexpr (std::is_same_v<T, float>) {
            out.push_back(span[i]);
          } else if constexpr (std::is_same_v<T, std::int16_t>) {
            // Signed samples divide straight into the range: -32768 gives -1 and 16384 gives 0.5.
            out.push_back(static_cast<float>(span[i]) / 32768.0f);
          } else {
            // The remaining format has its silence at 32768, which is taken off first: 0 gives -1,
            // 32768 gives 0 and 49152 gives 0.5.
            out.push_back((static_cast<float>(span[i]) - 32768.0f) / 32768.0f);
          }
        }
      },
      buffer);
}

TEST_F(Contract, TheDefaultMicrophoneDeliversTheToneItHears) {
  if (auto why = host_->unsupported(Capability::microphone); !why.empty()) GTEST_SKIP() << why;
  auto& audio = *p().audio;
  auto mic = audio.default_input_device();
  ASSERT_TRUE(mic);
  auto name = mic->name();
  ASSERT_TRUE(name) << name.error().full();
  EXPECT_FALSE(name->empty());
  auto listed = audio.input_devices();
  ASSERT_TRUE(listed) << listed.error().full();
  // Matches by name; a listed device whose name cannot be read counts as no match.
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const auto& d) {
    auto n = d->name();
    return n && *n == *name;
  })) << "the default microphone is listed";
  auto config = mic->default_input_config();
  ASSERT_TRUE(config) << config.error().full();
  ASSERT_GE(config->channels, 1);
  ASSERT_GE(config->sample_rate, 8000u);

  std::mutex mu;
  std::vector<float> heard;
  std::vector<std::string> errors;
  {
    // The inner block ends the stream before the results are judged. Its callbacks refer to the
    // lock and vectors declared outside, which therefore outlive it.
    auto stream = mic->build_input_stream(
        *config,
        [&](const InputBuffer& b) {
          std::lock_guard lock(mu);
          append_first_channel(b, config->channels, heard);
        },
        [&](std::string_view e) {
          std::lock_guard lock(mu);
          errors.emplace_back(e);
        });
    ASSERT_TRUE(stream) << stream.error().full();
    ASSERT_TRUE((*stream)->start());
    // Multiplied before dividing, as 3 / 2 alone would be 1: a rate of 48000 asks for 72000
    // samples. The extra half second is what the tail below leaves out.
    const std::size_t wanted = config->sample_rate * 3 / 2;  // 1.5 s
    // Audio arrives in real time on every backend: wait for it (a few seconds at most).
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (heard.size() >= wanted) break;
      }
      // Sleeps with the lock released so that the callback can append. 500 rounds bound the wait
      // to about 10 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::lock_guard lock(mu);
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Must be fatal: with less than a second of samples the tail would begin before the start of the
  // vector.
  ASSERT_GE(heard.size(), static_cast<std::size_t>(config->sample_rate)) << "at least a second arrived";
  // The last second: the start may hold silence before the first samples reach the device.
  const std::vector<float> tail(heard.end() - config->sample_rate, heard.end());
  double energy = 0;
  std::size_t rising = 0;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    energy += static_cast<double>(tail[i]) * tail[i];
    // A sine rises through zero once per period, so the count over one second is its frequency in
    // hertz.
    if (i > 0 && tail[i - 1] < 0 && tail[i] >= 0) ++rising;
  }
  const double rms = std::sqrt(energy / static_cast<double>(tail.size()));
  // The root mean square of a sine is its amplitude divided by the square root of 2; an amplitude
  // of 0.5 would give about 0.354.
  EXPECT_NEAR(rms, test_tone_amplitude / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(static_cast<double>(rising), test_tone_hz, 10.0) << "one second of the tone";
}

TEST_F(Contract, TheDefaultOutputTakesSamplesAndClosesCleanly) {
  if (auto why = host_->unsupported(Capability::microphone); !why.empty()) GTEST_SKIP() << why;
  auto out = p().audio->default_output_device();
  ASSERT_TRUE(out);
  auto config = out->default_output_config();
  ASSERT_TRUE(config) << config.error().full();
  EXPECT_EQ(config->format, platform::SampleFormat::F32);
  auto stream = out->build_output_stream(*config, [](std::string_view) {});
  ASSERT_TRUE(stream) << stream.error().full();
  // A tenth of a second for every channel: 48000 Hz and two channels give 4800 frames, 9600
  // samples.
  std::vector<float> tone(static_cast<std::size_t>(config->sample_rate / 10) * config->channels);
  // The integer division i / channels is the frame number, so all channels of a frame get the same
  // value.
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.2f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 880.0 * static_cast<double>(i / config->channels) /
                                                 static_cast<double>(config->sample_rate)));
  EXPECT_TRUE((*stream)->write(tone));
  EXPECT_EQ((*stream)->config(), *config);
  // Closed first, so an open stream cannot be the reason for the refusal below, where only the
  // sample format differs.
  stream->reset();
  auto wrong = out->build_output_stream({config->channels, config->sample_rate, platform::SampleFormat::I16},
                                        [](std::string_view) {});
  EXPECT_FALSE(wrong) << "only float samples are played";
}

}  // namespace
}  // namespace morvane::contract
