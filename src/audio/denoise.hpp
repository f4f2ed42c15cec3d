#pragma once
// The noise-suppression stage of the capture chain. The suppressor works on 10 ms frames of
// 480 samples at 48 kHz in the 16-bit range (as floats); the stage carries the 16 kHz chain's
// samples up to that rate and back, keeping the sample aligned with each 16 kHz input. The
// suppressor's output lags its input by one frame (10 ms), as windowed suppressors do.

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace morvane::audio {

inline constexpr std::size_t suppressor_frame = 480;  // samples at 48 kHz
inline constexpr std::size_t denoise_chunk = 160;     // samples at 16 kHz

// One suppressor instance (its state follows the stream it is fed).
class NoiseSuppressor {
 public:
  virtual ~NoiseSuppressor() = default;
  // Processes one frame; `in` and `out` may not overlap.
  virtual void process(std::span<const float, suppressor_frame> in, std::span<float, suppressor_frame> out) = 0;
};

// Makes a fresh suppressor for each capture that asks for noise suppression.
using NoiseSuppressorFactory = std::function<std::unique_ptr<NoiseSuppressor>()>;

// The SpeexDSP preprocess denoiser (no level control, no dereverberation).
std::unique_ptr<NoiseSuppressor> make_speex_suppressor();

class DenoiseStage {
 public:
  explicit DenoiseStage(std::unique_ptr<NoiseSuppressor> suppressor = make_speex_suppressor());
  // Appends the 16 kHz samples of `in` to what waits, runs the suppressor on every complete
  // 160-sample chunk and appends the result (16 kHz, in [-1, 1]) to `out`.
  void process(std::span<const float> in, std::vector<float>& out);
  // Samples waiting for a complete chunk.
  std::size_t pending() const { return pending_.size(); }

 private:
  std::vector<float> pending_;
  std::unique_ptr<NoiseSuppressor> suppressor_;
  std::array<float, suppressor_frame> input_{};
  std::array<float, suppressor_frame> output_{};
  float previous_ = 0.0f;
};

}  // namespace morvane::audio
