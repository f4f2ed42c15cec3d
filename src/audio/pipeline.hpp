#pragma once
// The capture signal chain: device buffers (any rate, any channel count, f32) in, 20 ms frames
// of 16 kHz mono PCM16 and an input level out, through the capture channel. Runs on the audio
// backend's stream thread; nothing else touches a pipeline, so it takes no locks.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "audio/denoise.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"

namespace morvane::audio {

inline constexpr std::size_t frame_samples = 320;  // 20 ms at 16 kHz
inline constexpr double target_rate = 16000.0;
inline constexpr auto level_interval = std::chrono::milliseconds(33);

// The microphone gain shared with the controller and every running capture; relaxed loads and
// stores, a new value applies from the next block.
using GainCell = std::shared_ptr<std::atomic<float>>;
GainCell make_gain_cell(float value);

// One 20 ms frame of 16 kHz mono PCM16.
struct CaptureSamples {
  std::vector<std::int16_t> pcm;
  friend bool operator==(const CaptureSamples&, const CaptureSamples&) = default;
};
// The input level in [0, 1].
struct CaptureLevel {
  float value = 0.0f;
  friend bool operator==(const CaptureLevel&, const CaptureLevel&) = default;
};
using CaptureMessage = std::variant<CaptureSamples, CaptureLevel>;
using CaptureSender = base::Sender<CaptureMessage>;
using CaptureReceiver = base::Receiver<CaptureMessage>;

// A new unbounded capture channel.
std::pair<CaptureSender, CaptureReceiver> capture_channel();

// Root mean square of a frame, summed in order in f32.
float frame_rms(std::span<const float> frame);
// One sample to PCM16: clamped to [-1, 1], times 32767, truncated toward zero (1.0 -> 32767,
// -1.0 -> -32767). A sample that is not a number becomes 0.
std::int16_t to_pcm16(float sample);

// Holds back silence for toggle-mode dictation: frames flow while there is speech and for a
// hang-over after it; quiet frames before speech are kept in a short ring and sent first.
class SpeechGate {
 public:
  static constexpr std::size_t ring_limit = 15;
  static constexpr float threshold = 0.01f;
  static constexpr std::uint32_t hang_frames = 25;

  // Passes a frame with its rms through the gate; `send` gets every frame that goes out, in order.
  template <class Send>
  void step(std::vector<std::int16_t> frame, float rms, Send&& send) {
    if (rms >= threshold) {
      hang_ = hang_frames;
      if (!open_) {
        open_ = true;
        while (!ring_.empty()) {
          send(std::move(ring_.front()));
          ring_.pop_front();
        }
      }
      send(std::move(frame));
      return;
    }
    if (open_ && hang_ > 0) {
      --hang_;
      send(std::move(frame));
      return;
    }
    open_ = false;
    ring_.push_back(std::move(frame));
    while (ring_.size() > ring_limit) ring_.pop_front();
  }

  bool is_open() const { return open_; }
  std::size_t held() const { return ring_.size(); }

 private:
  std::deque<std::vector<std::int16_t>> ring_;
  std::uint32_t hang_ = 0;
  bool open_ = false;
};

class AudioPipeline {
 public:
  // With noise suppression the pipeline runs a suppressor from `suppressors` (the SpeexDSP one
  // when none is given).
  AudioPipeline(std::uint32_t device_rate, bool noise_suppression, bool speech_gate, GainCell gain,
                CaptureSender sender, std::shared_ptr<base::Clock> clock = base::system_clock(),
                const NoiseSuppressorFactory& suppressors = {});

  // One device buffer of interleaved samples: averaged to mono (a trailing partial frame is
  // dropped), then processed.
  void downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels);
  // One block of mono samples at the device rate.
  void process_audio_block(std::span<const float> block);

  // Resampler state, for tests and diagnostics.
  double position() const { return position_; }
  std::optional<float> last_sample() const { return last_known_ ? std::optional(last_sample_) : std::nullopt; }
  std::size_t accumulated() const { return accumulator_.size(); }

 private:
  void resample(std::span<const float> x);
  void emit_frames();

  std::vector<float> resampled_;
  std::vector<float> denoised_;
  std::vector<float> accumulator_;
  std::vector<float> mono_;
  std::optional<DenoiseStage> denoise_;
  std::optional<SpeechGate> gate_;
  bool last_known_ = false;
  float last_sample_ = 0.0f;
  double device_rate_;
  double position_ = 0.0;
  base::SteadyTime last_level_;
  GainCell gain_;
  CaptureSender sender_;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace morvane::audio
