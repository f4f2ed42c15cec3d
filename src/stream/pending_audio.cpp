/*
 * Keeps a queue of audio chunks bounded by sample count and serializes samples to bytes;
 * `total_samples` must change together with `chunks`.
 */
#include "stream/pending_audio.hpp"

namespace morvane::stream {

void push_pending_audio(PendingAudio& pending, AudioChunk chunk) {
  pending.total_samples += chunk.size();
  pending.chunks.push_back(std::move(chunk));
  // Holding 479,000 samples, a push of 1,600 makes 480,600, so the oldest chunk goes.
  while (pending.total_samples > pending_audio_limit && !pending.chunks.empty()) {
    pending.total_samples -= pending.chunks.front().size();
    pending.chunks.pop_front();
  }
}

void clear_pending_audio(PendingAudio& pending) {
  pending.chunks.clear();
  pending.total_samples = 0;
}

std::string pcm16_to_le_bytes(std::span<const std::int16_t> samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // -2 becomes 0xFFFE and leaves as FE FF.
    auto u = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<char>(u & 0xFF);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace morvane::stream
