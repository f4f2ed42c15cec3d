#pragma once
// The audio of the current utterance, kept for replay to a new connection after a lost one:
// every chunk since the last final transcript, bounded to the newest 30 s (whole chunks only).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace morvane::stream {

using AudioChunk = std::vector<std::int16_t>;

// 30 s of 16 kHz mono.
inline constexpr std::size_t pending_audio_limit = 480'000;

struct PendingAudio {
  std::deque<AudioChunk> chunks;  // oldest first
  std::size_t total_samples = 0;  // sum of the chunk lengths, at most pending_audio_limit after a push
};

// Takes ownership of the chunk; drops whole chunks from the front while over the limit (which
// may drop the new chunk itself when it alone is longer than the limit).
void push_pending_audio(PendingAudio& pending, AudioChunk chunk);
void clear_pending_audio(PendingAudio& pending);

// The payload of one binary frame: each sample as two bytes, low byte first.
std::string pcm16_to_le_bytes(std::span<const std::int16_t> samples);

}  // namespace morvane::stream
