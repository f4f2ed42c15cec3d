/*
 * Raises 16 kHz samples to 48 kHz, runs them through a noise suppressor and keeps every third
 * result. DenoiseStage gathers input of any length into 160-sample chunks, each of which fills one
 * 480-sample suppressor frame. The waiting remainder, the last sample and the suppressor's state
 * carry over between calls, so a stage must be fed one stream, in order.
 */
#include "audio/denoise.hpp"

#include <algorithm>
#include <cmath>

#include <speex/speex_preprocess.h>

namespace morvane::audio {

namespace {

class SpeexSuppressor final : public NoiseSuppressor {
 public:
  SpeexSuppressor() {
    state = speex_preprocess_state_init(static_cast<int>(suppressor_frame), 48000);
    int on = 1, off = 0;
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    // Only noise is taken out: level changes stay with the user's gain.
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  }
  ~SpeexSuppressor() override {
    if (state) speex_preprocess_state_destroy(state);
  }
  // A copy would share the raw state pointer and destroy it twice.
  SpeexSuppressor(const SpeexSuppressor&) = delete;
  SpeexSuppressor& operator=(const SpeexSuppressor&) = delete;

  void process(std::span<const float, suppressor_frame> in, std::span<float, suppressor_frame> out) override {
    // The denoiser takes 16-bit integers; the frame is already in that range.
    for (std::size_t k = 0; k < suppressor_frame; ++k) {
      float v = in[k];
      // std::clamp lets a NaN through and lround has no defined result for one, so it becomes
      // silence.
      if (!std::isfinite(v)) v = 0.0f;
      pcm[k] = static_cast<spx_int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f)));
    }
    speex_preprocess_run(state, pcm.data());  // its voice-activity answer is not used
    for (std::size_t k = 0; k < suppressor_frame; ++k) out[k] = static_cast<float>(pcm[k]);
  }

 private:
  SpeexPreprocessState* state = nullptr;
  std::array<spx_int16_t, suppressor_frame> pcm{};
};

}  // namespace

std::unique_ptr<NoiseSuppressor> make_speex_suppressor() { return std::make_unique<SpeexSuppressor>(); }

DenoiseStage::DenoiseStage(std::unique_ptr<NoiseSuppressor> suppressor) : suppressor_(std::move(suppressor)) {
  pending_.reserve(2 * denoise_chunk);
}

void DenoiseStage::process(std::span<const float> in, std::vector<float>& out) {
  pending_.insert(pending_.end(), in.begin(), in.end());
  std::size_t taken = 0;
  while (pending_.size() - taken >= denoise_chunk) {
    const float* c = pending_.data() + taken;
    float p = previous_;
    // Each input ends a run of three interpolated values: from p = 0 to c[k] = 0.3 they are 0.1,
    // 0.2 and 0.3 before scaling. previous_ supplies p across chunks, so the line stays unbroken
    // at a boundary.
    for (std::size_t k = 0; k < denoise_chunk; ++k) {
      input_[3 * k] = (p + (c[k] - p) * 1.0f / 3.0f) * 32767.0f;
      input_[3 * k + 1] = (p + (c[k] - p) * 2.0f / 3.0f) * 32767.0f;
      input_[3 * k + 2] = c[k] * 32767.0f;
      p = c[k];
    }
    previous_ = p;
    suppressor_->process(input_, output_);
    for (std::size_t k = 0; k < denoise_chunk; ++k) {
      out.push_back(std::clamp(output_[3 * k + 2] / 32767.0f, -1.0f, 1.0f));
    }
    taken += denoise_chunk;
  }
  // With 400 samples waiting, two chunks are taken and 80 stay for the next call.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace morvane::audio
