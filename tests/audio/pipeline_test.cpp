// The capture signal chain, block by block, on a manual clock.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "audio/denoise.hpp"
#include "audio/pipeline.hpp"
#include "base/clock.hpp"

namespace morvane::audio {
namespace {

struct Drained {
  std::vector<std::vector<std::int16_t>> frames;
  std::vector<float> levels;
  std::vector<char> order;  // 'L' or 'S' per message
};

// Takes what is queued without waiting, so each call shows only the messages sent since the last
// one. The order list keeps how levels and frames were interleaved, which the other two lose.
Drained drain(CaptureReceiver& rx) {
  Drained d;
  while (auto m = rx.try_recv()) {
    if (auto* s = std::get_if<CaptureSamples>(&*m)) {
      d.frames.push_back(s->pcm);
      d.order.push_back('S');
    } else {
      d.levels.push_back(std::get<CaptureLevel>(*m).value);
      d.order.push_back('L');
    }
  }
  return d;
}

struct Chain {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  GainCell gain = make_gain_cell(1.0f);
  CaptureReceiver rx;
  std::unique_ptr<AudioPipeline> pipeline;

  // The test calls the pipeline directly, with no capture thread between them. The gain cell and
  // the clock are shared with the pipeline, so a test can change either between two blocks.
  explicit Chain(std::uint32_t rate, bool denoise = false, bool gate = false) {
    auto [tx, r] = capture_channel();
    rx = std::move(r);
    pipeline = std::make_unique<AudioPipeline>(rate, denoise, gate, gain, std::move(tx), clock);
  }
};

TEST(ResamplerTest, At441kHzGives16000OutputsPer44100InputsWithoutJumpsAtBufferBoundaries) {
  Chain c(44100);
  // A ramp: linear interpolation reproduces it exactly, so any error at a boundary shows.
  const std::vector<std::size_t> sizes = {441, 1, 7, 1000, 333, 2, 480, 4410, 96};
  std::vector<float> input(44100);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<float>(k) / 44100.0f;
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size(); ++i) {
    // Blocks of 1 or 2 samples are shorter than the 2.75625 inputs between outputs, so some blocks
    // make no output at all; the last one is cut to what remains.
    std::size_t n = std::min(sizes[i % sizes.size()], input.size() - at);
    c.pipeline->process_audio_block(std::span<const float>(input).subspan(at, n));
    at += n;
  }
  auto d = drain(c.rx);
  ASSERT_EQ(d.frames.size(), 50u);  // 16000 samples
  EXPECT_EQ(c.pipeline->accumulated(), 0u);
  for (std::size_t m = 0; m < 16000; ++m) {
    // Output m lies at input position m * 2.75625, and the ramp's value there is position / 44100:
    // output 320 is at 882, value 0.02, or 655.34 before truncation.
    const double expected = static_cast<double>(m) * 2.75625 / 44100.0 * 32767.0;
    const int got = d.frames[m / 320][m % 320];
    ASSERT_NEAR(got, expected, 1.0) << "output " << m;
  }
  // 16000 steps of 2.75625 come to exactly 44100, so the next output falls on the first sample of
  // the next block. The step has no exact binary form, hence the tolerance.
  EXPECT_NEAR(c.pipeline->position(), 0.0, 1e-6);
  EXPECT_EQ(c.pipeline->last_sample(), input.back());
}

TEST(ResamplerTest, At16kHzSamplesPassUnchangedAndTheStateNeverMoves) {
  Chain c(16000);
  std::vector<float> block(320);
  for (std::size_t k = 0; k < block.size(); ++k) block[k] = (static_cast<float>(k) - 160.0f) / 200.0f;
  c.pipeline->process_audio_block(block);
  c.pipeline->process_audio_block({});
  auto d = drain(c.rx);
  ASSERT_EQ(d.frames.size(), 1u);
  for (std::size_t k = 0; k < block.size(); ++k) EXPECT_EQ(d.frames[0][k], to_pcm16(block[k])) << k;
  EXPECT_EQ(c.pipeline->position(), 0.0);
  EXPECT_FALSE(c.pipeline->last_sample().has_value());
}

TEST(ResamplerTest, FirstOutputIsTheFirstInputAndAnEmptyBlockChangesNothing) {
  Chain c(48000);
  c.pipeline->process_audio_block({});
  EXPECT_FALSE(c.pipeline->last_sample().has_value());
  // At 48 kHz the outputs are inputs 0, 3, 6 and so on, so 960 samples make one frame and only the
  // first output sees the 0.5.
  std::vector<float> block(960, 0.0f);
  block[0] = 0.5f;
  c.pipeline->process_audio_block(block);
  auto d = drain(c.rx);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0][0], to_pcm16(0.5f));
  EXPECT_EQ(d.frames[0][1], 0);
}

TEST(DownmixTest, StereoAt48kHzIn480FrameBuffersCompletesAFrameEverySecondBuffer) {
  Chain c(48000);
  std::vector<float> buffer(960);
  for (std::size_t f = 0; f < 480; ++f) {
    buffer[2 * f] = 0.25f;
    buffer[2 * f + 1] = 0.75f;
  }
  std::vector<std::size_t> frames_after;
  for (int b = 0; b < 6; ++b) {
    c.pipeline->downmix_to_mono(buffer, 2);
    frames_after.push_back(drain(c.rx).frames.size());
    // 480 pairs become 480 mono samples and, at three inputs per output, 160 outputs: half a frame
    // after the first buffer, a whole one after the second.
    EXPECT_EQ(c.pipeline->accumulated(), b % 2 == 0 ? 160u : 0u);
  }
  EXPECT_EQ(frames_after, (std::vector<std::size_t>{0, 1, 0, 1, 0, 1}));
  c.pipeline->downmix_to_mono(buffer, 2);
  c.pipeline->downmix_to_mono(buffer, 2);
  auto d = drain(c.rx);
  ASSERT_EQ(d.frames.size(), 1u);
  for (auto s : d.frames[0]) ASSERT_EQ(s, to_pcm16(0.5f));
}

TEST(DownmixTest, TrailingHalfFrameIsDropped) {
  Chain c(16000);
  std::vector<float> buffer(641, 0.5f);  // 320 stereo frames and one lone sample
  // The lone sample has a value of its own; had it been let through, it would be left accumulated
  // after the full frame.
  buffer[640] = 1.0f;
  c.pipeline->downmix_to_mono(buffer, 2);
  auto d = drain(c.rx);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(c.pipeline->accumulated(), 0u);
  EXPECT_EQ(d.frames[0].back(), to_pcm16(0.5f));
}

TEST(GainTest, ScalesAndClampsUnlessItIsOne) {
  struct Row {
    const char* name;
    float gain;
    float sample;
    float expected_after_gain;  // what the frame holds before PCM conversion
  };
  // Unity skips the clamp, so 1.2 stays 1.2. The last row's gain is the next float above 1 and
  // still counts as unity.
  const Row rows[] = {
      {"boost clamps to one", 1.5f, 0.8f, 1.0f},
      {"boost clamps below minus one", 1.5f, -0.8f, -1.0f},
      {"cut", 0.5f, 0.8f, 0.4f},
      {"unity leaves an over-range sample alone", 1.0f, 1.2f, 1.2f},
      {"one step above one is still unity", 1.0f + 1.1920929e-07f, 1.2f, 1.2f},
  };
  for (const Row& r : rows) {
    Chain c(16000);
    c.gain->store(r.gain, std::memory_order_relaxed);
    // One sample in a silent frame: the level shows what the gain made of it, unclamped by PCM.
    std::vector<float> block(320, 0.0f);
    block[5] = r.sample;
    c.pipeline->process_audio_block(block);
    auto d = drain(c.rx);
    ASSERT_EQ(d.frames.size(), 1u) << r.name;
    ASSERT_EQ(d.levels.size(), 1u) << r.name;
    // 1.2 and 1.0 both give 32767 as PCM, so only the level tells them apart: sqrt(1.44 / 320) *
    // 10 = 0.671 against 0.559. With 319 silent samples the level stays under its cap of 1, which
    // would hide the difference.
    const float rms = std::sqrt(r.expected_after_gain * r.expected_after_gain / 320.0f);
    EXPECT_FLOAT_EQ(d.levels[0], std::min(1.0f, rms * 10.0f)) << r.name;
    EXPECT_EQ(d.frames[0][5], to_pcm16(r.expected_after_gain)) << r.name;
  }
}

TEST(GainTest, ANewValueAppliesFromTheNextBlock) {
  Chain c(16000);
  // Each block is half a frame, so one frame holds samples from before and after the change, with
  // the border between samples 159 and 160: gain is applied as a block comes in, not when the
  // frame goes out.
  std::vector<float> block(160, 0.5f);
  c.pipeline->process_audio_block(block);
  c.gain->store(0.5f, std::memory_order_relaxed);
  c.pipeline->process_audio_block(block);
  auto d = drain(c.rx);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0][159], to_pcm16(0.5f));
  EXPECT_EQ(d.frames[0][160], to_pcm16(0.25f));
}

TEST(PcmTest, EdgeValues) {
  struct Row {
    float in;
    std::int16_t out;
  };
  // Values are clamped to [-1, 1], multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and
  // so 16383, and -0.5 gives -16383. The lowest result is -32767, not -32768. NaN needs a case of
  // its own, since converting it to an integer is undefined.
  const Row rows[] = {
      {1.0f, 32767},   {-1.0f, -32767}, {1.5f, 32767}, {-7.0f, -32767}, {0.0f, 0},
      {0.5f, 16383},   {-0.5f, -16383}, {0.001f, 32}, {-0.001f, -32}, {-0.99999f / 32767.0f, 0},
      {std::nanf(""), 0}, {INFINITY, 32767}, {-INFINITY, -32767},
  };
  for (const Row& r : rows) EXPECT_EQ(to_pcm16(r.in), r.out) << r.in;
}

TEST(LevelTest, RmsTimesTenClampedToOne) {
  struct Row {
    const char* name;
    std::vector<float> frame;
    float level;
  };
  std::vector<float> square(320), quiet(320, 0.05f), loud(320, 0.5f);
  for (std::size_t k = 0; k < 320; ++k) square[k] = k % 2 ? 1.0f : -1.0f;
  const Row rows[] = {{"full-scale square", square, 1.0f}, {"rms 0.05", quiet, 0.5f}, {"rms 0.5", loud, 1.0f},
                      {"silence", std::vector<float>(320, 0.0f), 0.0f}};
  for (const Row& r : rows) {
    // A new chain for each row: the first frame has a level whatever the clock says, while a
    // second frame at the same instant would have none.
    Chain c(16000);
    c.pipeline->process_audio_block(r.frame);
    auto d = drain(c.rx);
    ASSERT_EQ(d.levels.size(), 1u) << r.name;
    EXPECT_NEAR(d.levels[0], r.level, 1e-5f) << r.name;  // the sum of squares is f32
  }
}

TEST(LevelTest, AtMostOneLevelPer33msOnTheClockAndTheFirstFrameAlwaysHasOne) {
  Chain c(16000);
  std::vector<float> frame(320, 0.02f);
  // Clock steps taken before each frame, and whether that frame carries a level.
  struct Step {
    int advance_ms;
    bool level;
  };
  // The clock reads 0, 0, 20, 32, 33, 65, 66 and 166 ms, with levels at 0, 33, 66 and 166. The gap
  // counts from the last level, and exactly 33 ms is enough where 32 is not.
  const Step steps[] = {{0, true}, {0, false}, {20, false}, {12, false}, {1, true}, {32, false}, {1, true}, {100, true}};
  for (const Step& s : steps) {
    c.clock->advance(std::chrono::milliseconds(s.advance_ms));
    c.pipeline->process_audio_block(frame);
    auto d = drain(c.rx);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.order, s.level ? (std::vector<char>{'L', 'S'}) : (std::vector<char>{'S'})) << s.advance_ms;
  }
}

TEST(LevelTest, SeveralFramesInOneBlockShareOneLevel) {
  Chain c(16000);
  // 1000 samples are three frames and 40 left over. The clock does not move inside the block, so
  // only the first frame is due a level.
  c.pipeline->process_audio_block(std::vector<float>(1000, 0.1f));
  auto d = drain(c.rx);
  EXPECT_EQ(d.order, (std::vector<char>{'L', 'S', 'S', 'S'}));
  EXPECT_EQ(c.pipeline->accumulated(), 40u);
}

// Frame i of a test sequence carries the value i in every sample, so the order can be checked.
std::vector<std::int16_t> tagged(std::int16_t id) { return std::vector<std::int16_t>(4, id); }

TEST(SpeechGateTest, OpensWithPreRollHangsTwentyFiveFramesThenCloses) {
  SpeechGate gate;
  std::vector<std::int16_t> sent;
  auto send = [&](std::vector<std::int16_t> f) { sent.push_back(f[0]); };
  std::int16_t id = 0;
  auto feed = [&](int count, float rms) {
    for (int i = 0; i < count; ++i) gate.step(tagged(++id), rms, send);
  };

  feed(20, 0.005f);  // silence: held back, the ring keeps the last 15
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(gate.held(), 15u);

  feed(1, 0.01f);  // exactly the threshold counts as speech
  std::vector<std::int16_t> expected;
  // The ring holds 15 frames, so of the 20 quiet ones frames 6 to 20 are left; they go out ahead
  // of speech frame 21.
  for (std::int16_t k = 6; k <= 21; ++k) expected.push_back(k);
  EXPECT_EQ(sent, expected);
  EXPECT_TRUE(gate.is_open());

  sent.clear();
  feed(25, 0.0f);  // the hang-over
  EXPECT_EQ(sent.size(), 25u);
  EXPECT_TRUE(gate.is_open());
  feed(1, 0.0f);  // the 26th quiet frame closes the gate and is held
  EXPECT_EQ(sent.size(), 25u);
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(gate.held(), 1u);

  sent.clear();
  feed(2, 0.0f);
  feed(1, 0.5f);  // reopening sends the three held frames first
  // Frame 47 closed the gate, 48 and 49 joined it in the ring, and 50 is the speech.
  EXPECT_EQ(sent, (std::vector<std::int16_t>{47, 48, 49, 50}));

  sent.clear();
  feed(3, 0.0f);
  feed(1, 0.2f);  // speech during the hang-over restarts it
  feed(25, 0.0f);
  // 3 quiet, 1 speech and 25 quiet frames. Had the speech not restarted the count, only 22 of the
  // last 25 would have passed.
  EXPECT_EQ(sent.size(), 29u);
  feed(1, 0.0f);
  EXPECT_EQ(sent.size(), 29u);
}

TEST(SpeechGateTest, ThroughThePipelineLevelsFlowWhileFramesAreHeldBack) {
  Chain c(16000, false, true);
  for (int i = 0; i < 5; ++i) {
    c.clock->advance(std::chrono::milliseconds(40));
    c.pipeline->process_audio_block(std::vector<float>(320, 0.001f));
  }
  auto quiet = drain(c.rx);
  EXPECT_TRUE(quiet.frames.empty());
  EXPECT_EQ(quiet.levels.size(), 5u);
  c.clock->advance(std::chrono::milliseconds(40));
  c.pipeline->process_audio_block(std::vector<float>(320, 0.3f));
  auto loud = drain(c.rx);
  // One level for the loud frame, then the five held frames and the loud one itself. Levels are
  // measured ahead of the gate, which is why they also came while no frame was sent.
  EXPECT_EQ(loud.order, (std::vector<char>{'L', 'S', 'S', 'S', 'S', 'S', 'S'}));
  EXPECT_EQ(loud.frames.back()[0], to_pcm16(0.3f));
  EXPECT_EQ(loud.frames.front()[0], to_pcm16(0.001f));
}

TEST(ChannelTest, AGoneReaderOnlyMakesSendsVanish) {
  // The same input through a chain whose reader is gone and one whose reader listens: the first
  // goes on exactly as the second does, it only has nobody to hand its frames to.
  Chain gone(44100), open(44100);
  gone.rx.close();
  std::vector<float> block(500);
  for (int i = 0; i < 10; ++i) {
    for (std::size_t k = 0; k < block.size(); ++k) block[k] = 0.1f * std::sin(0.01f * static_cast<float>(i * 500 + k));
    gone.pipeline->process_audio_block(block);
    open.pipeline->process_audio_block(block);
    EXPECT_EQ(gone.pipeline->accumulated(), open.pipeline->accumulated());
    EXPECT_EQ(gone.pipeline->position(), open.pipeline->position());
    EXPECT_EQ(gone.pipeline->last_sample(), open.pipeline->last_sample());
  }
  // 5000 inputs give 1814 outputs, five frames and 214 left over, so the comparison ends on a
  // partly filled frame.
  EXPECT_GT(gone.pipeline->accumulated(), 0u);
  EXPECT_FALSE(drain(open.rx).frames.empty());
}

TEST(DenoiseStageTest, WorksInChunksOf160) {
  DenoiseStage stage;
  std::vector<float> out;
  stage.process(std::vector<float>(100, 0.0f), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(stage.pending(), 100u);
  stage.process(std::vector<float>(59, 0.0f), out);
  EXPECT_TRUE(out.empty());
  stage.process(std::vector<float>(1, 0.0f), out);
  EXPECT_EQ(out.size(), 160u);
  EXPECT_EQ(stage.pending(), 0u);
  // 500 samples are three chunks and 20 left over. Output is appended to out, which still has the
  // first 160.
  stage.process(std::vector<float>(500, 0.0f), out);
  EXPECT_EQ(out.size(), 160u + 480u);
  EXPECT_EQ(stage.pending(), 20u);
}

TEST(DenoiseStageTest, SteadyNoiseIsAttenuatedAndOutputStaysInRange) {
  DenoiseStage stage;
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> in(16000 * 3);
  for (float& v : in) v = noise(rng);
  std::vector<float> out;
  // 48000 is a multiple of 320, so subspan never reaches past the end, and 320 is two chunks, so
  // nothing stays pending and out ends as long as in.
  for (std::size_t at = 0; at < in.size(); at += 320) stage.process(std::span<const float>(in).subspan(at, 320), out);
  ASSERT_EQ(out.size(), in.size());
  auto energy = [](std::span<const float> s) {
    return std::accumulate(s.begin(), s.end(), 0.0, [](double a, float v) { return a + double(v) * v; });
  };
  // After the suppressor has learnt the noise (the last second), most of it is gone.
  auto tail_in = std::span<const float>(in).subspan(32000);
  auto tail_out = std::span<const float>(out).subspan(32000);
  EXPECT_LT(energy(tail_out), 0.25 * energy(tail_in));
  for (float v : out) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
}

TEST(DenoiseStageTest, AToneAboveTheNoiseComesThroughAligned) {
  DenoiseStage stage;
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  // One second of noise to learn from, then a 440 Hz tone over the same noise.
  std::vector<float> in(32000);
  for (std::size_t k = 0; k < in.size(); ++k) {
    in[k] = noise(rng);
    if (k >= 16000) in[k] += 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(k) / 16000.0f);
  }
  std::vector<float> out;
  for (std::size_t at = 0; at < in.size(); at += 160) stage.process(std::span<const float>(in).subspan(at, 160), out);
  ASSERT_EQ(out.size(), in.size());
  // The suppressor answers one 10 ms frame late: 160 samples at 16 kHz.
  const std::size_t lag = 160;
  double tone_in = 0, tone_out = 0, cross = 0;
  // Starts half a second after the tone sets in, to let the suppressor settle, and ends lag
  // samples early so that out[k + lag] stays in range.
  for (std::size_t k = 24000; k < 32000 - lag; ++k) {
    tone_in += double(in[k]) * in[k];
    tone_out += double(out[k + lag]) * out[k + lag];
    cross += double(in[k]) * out[k + lag];
  }
  // Most of the tone survives, in phase with the input: the kept samples line up with it.
  EXPECT_GT(tone_out, 0.5 * tone_in);
  // Normalised, so loudness does not matter, only shape and timing. At 440 Hz one sample is 9.9
  // degrees, so for a pure tone a lag wrong by three samples would give cos(29.7°) = 0.87 and
  // fail.
  EXPECT_GT(cross / std::sqrt(tone_in * tone_out), 0.9);
}

// A suppressor that hands its frame back untouched, counting the frames it saw.
class IdentitySuppressor final : public NoiseSuppressor {
 public:
  explicit IdentitySuppressor(std::shared_ptr<std::size_t> frames) : frames_(std::move(frames)) {}
  void process(std::span<const float, suppressor_frame> in, std::span<float, suppressor_frame> out) override {
    std::copy(in.begin(), in.end(), out.begin());
    ++*frames_;
  }

 private:
  // The suppressor is handed over to the pipeline, so the count lives in a shared cell that the
  // test can still read.
  std::shared_ptr<std::size_t> frames_;
};

TEST(DenoiseStageTest, WithAnIdentitySuppressorTheStageOnlyReframes) {
  auto frames = std::make_shared<std::size_t>(0);
  int made = 0;
  NoiseSuppressorFactory factory = [&] {
    ++made;
    return std::make_unique<IdentitySuppressor>(frames);
  };
  auto [tx, rx] = capture_channel();
  auto clock = std::make_shared<base::ManualClock>();
  AudioPipeline with(16000, true, false, make_gain_cell(1.0f), std::move(tx), clock, factory);
  Chain without(16000);
  EXPECT_EQ(made, 1);
  // Samples of at most 8 significant bits survive the trip to the 16-bit range and back exactly.
  std::vector<float> input(3000);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = static_cast<float>(static_cast<int>(k % 511) - 255) / 256.0f;
  const std::vector<std::size_t> sizes = {1, 159, 161, 320, 7, 480, 100};
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size(); ++i) {
    auto block = std::span<const float>(input).subspan(at, std::min(sizes[i % sizes.size()], input.size() - at));
    with.process_audio_block(block);
    without.pipeline->process_audio_block(block);
    at += block.size();
    // The stage passes on whole 160-sample chunks only; the rest waits in it.
    EXPECT_EQ(*frames, at / denoise_chunk);
    // At 1128 samples, for example, seven whole chunks have passed, 1120 samples, which is three
    // frames and 160 accumulated; the other 8 wait in the stage.
    EXPECT_EQ(with.accumulated(), (at / denoise_chunk * denoise_chunk) % frame_samples);
  }
  auto got = drain(rx).frames;
  auto expected = drain(without.rx).frames;
  ASSERT_EQ(got.size(), input.size() / denoise_chunk * denoise_chunk / frame_samples);
  // The plain chain has no chunk to wait for and could be a frame ahead, so only as many frames as
  // the stage let out are compared. Here both have nine.
  expected.resize(got.size());
  EXPECT_EQ(got, expected);
  // Checks against the input itself, as the two chains could agree and both be wrong.
  EXPECT_EQ(got[0][1], to_pcm16(input[1]));
}

TEST(DenoiseStageTest, ThePipelineWithSuppressionStillFramesEvery320Samples) {
  Chain c(48000, true);
  for (int b = 0; b < 10; ++b) c.pipeline->process_audio_block(std::vector<float>(480, 0.0f));
  // 10 blocks of 160 samples at 16 kHz: 1600 samples, 5 frames.
  EXPECT_EQ(drain(c.rx).frames.size(), 5u);
}

}  // namespace
}  // namespace morvane::audio
