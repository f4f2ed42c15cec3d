/*
 * Checks a bounded buffer of audio chunks and the conversion of 16-bit samples to bytes. A push
 * appends a chunk, then removes whole chunks from the front until at most 480000 samples remain.
 * total_samples has to equal the sum of the chunk sizes through pushes, drops and clears.
 */
#include "stream/pending_audio.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace morvane::stream {
namespace {

AudioChunk chunk(std::size_t n, std::int16_t value) { return AudioChunk(n, value); }

TEST(PendingAudio, KeepsTheNewest30SecondsInWholeChunks) {
  PendingAudio p;
  for (int i = 0; i < 1500; ++i) push_pending_audio(p, chunk(320, static_cast<std::int16_t>(i)));
  EXPECT_EQ(p.total_samples, 480'000u);
  EXPECT_EQ(p.chunks.size(), 1500u);
  EXPECT_EQ(p.chunks.front().front(), 0);

  // 1500 chunks of 320 samples fill the limit to the last sample, so this push reaches 480320 and
  // one chunk goes: value 0 leaves and value 1 becomes the front.
  push_pending_audio(p, chunk(320, 1500));
  EXPECT_EQ(p.total_samples, 480'000u);
  EXPECT_EQ(p.chunks.size(), 1500u);
  EXPECT_EQ(p.chunks.front().front(), 1);
  EXPECT_EQ(p.chunks.back().front(), 1500);
}

TEST(PendingAudio, UnequalChunksAreDroppedWholeFromTheFront) {
  PendingAudio p;
  push_pending_audio(p, chunk(300'000, 1));
  push_pending_audio(p, chunk(100'000, 2));
  push_pending_audio(p, chunk(100'001, 3));  // 500001: the first chunk goes, 200001 stay
  ASSERT_EQ(p.chunks.size(), 2u);
  EXPECT_EQ(p.total_samples, 200'001u);
  EXPECT_EQ(p.chunks.front().front(), 2);
  std::size_t sum = 0;
  for (const auto& c : p.chunks) sum += c.size();
  EXPECT_EQ(sum, p.total_samples);
}

TEST(PendingAudio, AChunkLongerThanTheLimitLeavesItEmpty) {
  PendingAudio p;
  // The newest chunk gets no exemption: at 480001 samples it is dropped from the front like an old
  // one.
  push_pending_audio(p, chunk(480'001, 5));
  EXPECT_TRUE(p.chunks.empty());
  EXPECT_EQ(p.total_samples, 0u);

  push_pending_audio(p, chunk(320, 1));
  clear_pending_audio(p);
  clear_pending_audio(p);
  EXPECT_TRUE(p.chunks.empty());
  EXPECT_EQ(p.total_samples, 0u);
}

TEST(Pcm16ToLeBytes, WritesLowByteFirst) {
  struct Case {
    std::vector<std::int16_t> samples;
    std::string bytes;
  };
  // The lengths are given because a literal alone would end at its first zero byte, as in 1 = 01
  // 00.
  const Case cases[] = {
      {{}, ""},
      {{1}, std::string("\x01\x00", 2)},
      {{-2}, std::string("\xFE\xFF", 2)},
      {{1000}, std::string("\xE8\x03", 2)},
      {{32767, -32768}, std::string("\xFF\x7F\x00\x80", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(pcm16_to_le_bytes(c.samples), c.bytes);

  std::vector<std::int16_t> frame(320);
  std::iota(frame.begin(), frame.end(), -160);
  auto bytes = pcm16_to_le_bytes(frame);
  ASSERT_EQ(bytes.size(), 640u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[638]), 159u);  // last sample 159 = 0x009F
  EXPECT_EQ(static_cast<unsigned char>(bytes[639]), 0u);
}

}  // namespace
}  // namespace morvane::stream
