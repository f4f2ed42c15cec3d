/*
 * Turns device buffers into fixed 320-sample PCM16 frames and throttled level messages. A buffer
 * is averaged to mono, resampled to 16 kHz, scaled by the gain, optionally denoised, and collected
 * until whole frames can be cut and sent, through the speech gate if there is one. Resampler
 * position, denoiser remainder and collected samples all survive between calls, so blocks must
 * arrive in stream order.
 */
#include "audio/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane::audio {

GainCell make_gain_cell(float value) { return std::make_shared<std::atomic<float>>(value); }

std::pair<CaptureSender, CaptureReceiver> capture_channel() { return base::make_channel<CaptureMessage>(); }

// The frame must not be empty, since 0/0 would give NaN; emit_frames passes 320 samples.
float frame_rms(std::span<const float> frame) {
  float sum = 0.0f;
  for (float v : frame) sum += v * v;
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

std::int16_t to_pcm16(float sample) {
  // Tested first because std::clamp keeps a NaN, and converting one to an integer is undefined.
  if (std::isnan(sample)) return 0;
  float v = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  v = std::clamp(v, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(std::trunc(v));
}

AudioPipeline::AudioPipeline(std::uint32_t device_rate, bool noise_suppression, bool speech_gate, GainCell gain,
                             CaptureSender sender, std::shared_ptr<base::Clock> clock,
                             const NoiseSuppressorFactory& suppressors)
    : device_rate_(static_cast<double>(device_rate)),
      gain_(std::move(gain)),
      sender_(std::move(sender)),
      clock_(std::move(clock)) {
  if (noise_suppression) denoise_.emplace(suppressors ? suppressors() : make_speex_suppressor());
  if (speech_gate) gate_.emplace();
  // Starting one interval in the past makes the first frame of a capture always send a level.
  last_level_ = clock_->now() - level_interval;
  accumulator_.reserve(4 * frame_samples);
}

void AudioPipeline::downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  // Counts of 0 and 1 both pass straight through, which also keeps the division below from meeting
  // a zero.
  if (channels < 2) {
    process_audio_block(interleaved);
    return;
  }
  std::size_t frames = interleaved.size() / channels;
  mono_.clear();
  const float divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    mono_.push_back(sum / divisor);
  }
  process_audio_block(mono_);
}

void AudioPipeline::resample(std::span<const float> x) {
  resampled_.clear();
  if (std::fabs(device_rate_ - target_rate) < std::numeric_limits<double>::epsilon()) {
    resampled_.assign(x.begin(), x.end());
    return;
  }
  const std::size_t n = x.size();
  if (n == 0) return;
  const double step = device_rate_ / target_rate;
  const double last_index = static_cast<double>(n - 1);
  // position_ is the next output's place, counted in input samples from the start of this block.
  // At 48 kHz the step is 3, so a 100-sample block yields positions 0 to 99, and the next one,
  // 102, becomes 2 in the following block.
  while (position_ <= last_index) {
    float y;
    // The loop ends past n - 1, so after subtracting n the position stays above -1. At 8 kHz, two
    // samples leave -0.5, which is halfway from the old last sample to x[0].
    if (position_ < 0.0) {
      // Between the previous block's last sample and this block's first.
      float p = last_known_ ? last_sample_ : x[0];
      y = p + (x[0] - p) * static_cast<float>(position_ + 1.0);
    } else {
      auto i = static_cast<std::size_t>(std::floor(position_));
      float frac = static_cast<float>(position_ - static_cast<double>(i));
      std::size_t j = std::min(i + 1, n - 1);
      y = x[i] + (x[j] - x[i]) * frac;
    }
    resampled_.push_back(y);
    position_ += step;
  }
  position_ -= static_cast<double>(n);
  last_sample_ = x[n - 1];
  last_known_ = true;
}

void AudioPipeline::process_audio_block(std::span<const float> block) {
  resample(block);

  const float g = gain_->load(std::memory_order_relaxed);
  // Gain comes before the rms is measured, so it also shifts what opens the gate: an rms of 0.006
  // at gain 2 becomes about 0.012, above the 0.01 threshold.
  if (std::fabs(g - 1.0f) > std::numeric_limits<float>::epsilon() && !resampled_.empty()) {
    for (float& y : resampled_) y = std::clamp(y * g, -1.0f, 1.0f);
  }

  std::span<const float> out = resampled_;
  if (denoise_) {
    denoised_.clear();
    denoise_->process(resampled_, denoised_);
    out = denoised_;
  }
  accumulator_.insert(accumulator_.end(), out.begin(), out.end());
  emit_frames();
}

void AudioPipeline::emit_frames() {
  std::size_t taken = 0;
  while (accumulator_.size() - taken >= frame_samples) {
    std::span<const float> f(accumulator_.data() + taken, frame_samples);
    taken += frame_samples;
    const float rms = frame_rms(f);

    const base::SteadyTime now = clock_->now();
    const auto elapsed = now > last_level_ ? now - last_level_ : base::Duration::zero();
    if (elapsed >= level_interval) {
      last_level_ = now;
      // An rms of 0.05 shows as 0.5, and 0.1 or more as full scale. The level goes out even when
      // the gate holds the frame back.
      float level = rms * 10.0f;
      level = level > 0.0f ? level : 0.0f;  // also turns a NaN into 0
      level = level < 1.0f ? level : 1.0f;
      sender_.send(CaptureLevel{level});
    }

    std::vector<std::int16_t> pcm(frame_samples);
    for (std::size_t k = 0; k < frame_samples; ++k) pcm[k] = to_pcm16(f[k]);

    if (!gate_) {
      sender_.send(CaptureSamples{std::move(pcm)});
    } else {
      // One step may call the lambda many times: when speech opens the gate, up to 15 held frames
      // leave before this one.
      gate_->step(std::move(pcm), rms, [&](std::vector<std::int16_t> s) { sender_.send(CaptureSamples{std::move(s)}); });
    }
  }
  // Erased once after the loop, because f points into this buffer while frames are being cut.
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace morvane::audio
