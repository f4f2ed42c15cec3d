// Cue synthesis and playback on simulated outputs.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/sounds.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "platform/sim/audio.hpp"

namespace morvane::audio {
namespace {

using platform::SampleFormat;
using platform::sim::SimAudio;
using platform::sim::SimOutputDevice;

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Sign changes between neighbouring samples.
int zero_crossings(std::span<const float> s) {
  int n = 0;
  for (std::size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
  return n;
}

TEST(SoundThemeTest, ParsesTrimmedAsciiCaseInsensitiveNames) {
  struct Row {
    const char* text;
    SoundTheme theme;
  };
  const Row rows[] = {
      {" Klick ", SoundTheme::Click}, {"click", SoundTheme::Click}, {"TON", SoundTheme::Chime},
      {"\tchime\n", SoundTheme::Chime}, {"chime!", SoundTheme::Default}, {"", SoundTheme::Default},
      {"subtle", SoundTheme::Default}, {"KLİCK", SoundTheme::Default}, {"\u00a0ton\u3000", SoundTheme::Chime},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_sound_theme(r.text), r.theme) << '"' << r.text << '"';
}

TEST(CueTest, SampleCountsAndLengths) {
  struct Row {
    SoundTheme theme;
    CueKind kind;
    std::size_t samples;
    std::uint32_t ms;
  };
  const Row rows[] = {
      {SoundTheme::Default, CueKind::Start, 3969, 90}, {SoundTheme::Default, CueKind::Stop, 3969, 90},
      {SoundTheme::Click, CueKind::Start, 1323, 30},   {SoundTheme::Click, CueKind::Stop, 1323, 30},
      {SoundTheme::Chime, CueKind::Start, 7056, 160},  {SoundTheme::Chime, CueKind::Stop, 7056, 160},
  };
  for (const Row& r : rows) {
    auto s = synthesize_cue(r.kind, r.theme);
    EXPECT_EQ(s.size(), r.samples) << int(r.theme) << int(r.kind);
    EXPECT_EQ(cue_length_ms(s.size()), r.ms) << int(r.theme) << int(r.kind);
  }
}

TEST(CueTest, DefaultStartIsAnFadedInAndOut880HzTone) {
  auto s = synthesize_cue(CueKind::Start, SoundTheme::Default);
  ASSERT_EQ(s.size(), 3969u);
  EXPECT_EQ(s[0], 0.0f);
  auto tone = [](std::size_t i) { return 0.2f * std::sin((static_cast<float>(i) / 44100.0f) * (880.0f * 6.2831855f)); };
  for (std::size_t i : {1u, 100u, 351u}) EXPECT_FLOAT_EQ(s[i], tone(i) * static_cast<float>(i) / 352.0f) << i;
  for (std::size_t i : {352u, 2000u, 3616u}) EXPECT_FLOAT_EQ(s[i], tone(i)) << i;
  for (std::size_t i : {3617u, 3968u}) EXPECT_FLOAT_EQ(s[i], tone(i) * static_cast<float>(3969 - i) / 352.0f) << i;
  EXPECT_NE(s[3968], 0.0f);  // the last sample is scaled by 1/352, not silenced
  // 0.09 s of 880 Hz: about 79 periods, two crossings each.
  EXPECT_NEAR(zero_crossings(s), 158, 2);
  float peak = 0.0f;
  for (float v : s) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.2f, 1e-3f);
}

TEST(CueTest, ChimeStartIs660ThenAFresh990HzTone) {
  auto s = synthesize_cue(CueKind::Start, SoundTheme::Chime);
  ASSERT_EQ(s.size(), 3087u + 3969u);
  std::span<const float> first(s.data(), 3087), second(s.data() + 3087, 3969);
  EXPECT_EQ(second[0], 0.0f);  // phase restarts
  EXPECT_NEAR(zero_crossings(first), 2 * 660 * 0.07, 2);
  EXPECT_NEAR(zero_crossings(second), 2 * 990 * 0.09, 2);
  EXPECT_FLOAT_EQ(first[3086], 0.2f * std::sin((3086.0f / 44100.0f) * (660.0f * 6.2831855f)) / 352.0f);
}

struct Outputs {
  std::shared_ptr<SimAudio> audio = std::make_shared<SimAudio>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  CueOutput out{audio, clock};
};

SimOutputDevice output(std::string name, std::uint16_t channels = 1, std::uint32_t rate = 44100) {
  SimOutputDevice d;
  d.name = std::move(name);
  d.config = platform::StreamConfig{channels, rate, SampleFormat::F32};
  return d;
}

TEST(CuePlaybackTest, PlaysTheSamplesAndHoldsTheOutputForTheCuePlus60ms) {
  Outputs o;
  o.audio->add_output(output("Speakers"));
  o.audio->set_default_output("Speakers");
  std::thread cue([&] { synthesize_and_play_cue(o.out, CueKind::Start, SoundTheme::Chime); });
  // Once the samples are written, the close time is fixed (220 ms after opening).
  ASSERT_TRUE(eventually([&] { return !o.audio->playbacks().empty() && !o.audio->playbacks()[0].samples.empty(); }));
  o.clock->advance(std::chrono::milliseconds(219));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(o.audio->open_output_streams(), 1u);
  o.clock->advance(std::chrono::milliseconds(1));
  cue.join();
  EXPECT_EQ(o.audio->open_output_streams(), 0u);
  auto played = o.audio->playbacks();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].samples, synthesize_cue(CueKind::Start, SoundTheme::Chime));
}

TEST(CuePlaybackTest, ConvertsToTheOutputsRateAndChannels) {
  auto mono = synthesize_cue(CueKind::Stop, SoundTheme::Click);
  auto out = convert_for_output(mono, 44100, {2, 48000, SampleFormat::F32});
  const auto frames = static_cast<std::size_t>(std::ceil(mono.size() * 48000.0 / 44100.0));
  ASSERT_EQ(out.size(), 2 * frames);
  for (std::size_t f = 0; f < frames; ++f) ASSERT_EQ(out[2 * f], out[2 * f + 1]);
  EXPECT_EQ(out[0], mono[0]);
  std::vector<float> left(frames);
  for (std::size_t f = 0; f < frames; ++f) left[f] = out[2 * f];
  EXPECT_NEAR(zero_crossings(left), zero_crossings(mono), 2);
}

TEST(CuePlaybackTest, OutputChoiceAndFailures) {
  struct Row {
    const char* name;
    std::function<void(SimAudio&)> setup;
    std::optional<std::string> played_on;  // none: nothing plays
    std::string log;
  };
  const Row rows[] = {
      {"default output", [](SimAudio& a) {
         a.add_output(output("Other"));
         a.add_output(output("Speakers", 2, 48000));
         a.set_default_output("Speakers");
       }, "Speakers", ""},
      {"default fails, first that opens", [](SimAudio& a) {
         auto broken = output("Speakers");
         broken.open_error = "device in use";
         a.add_output(broken);
         auto also = output("HDMI");
         also.open_error = "no sink";
         a.add_output(also);
         a.add_output(output("Headphones"));
         a.set_default_output("Speakers");
       }, "Headphones", ""},
      {"nothing opens: the default's error", [](SimAudio& a) {
         auto broken = output("Speakers");
         broken.open_error = "device in use";
         a.add_output(broken);
         auto also = output("HDMI");
         also.open_error = "no sink";
         a.add_output(also);
         a.set_default_output("Speakers");
       }, std::nullopt, "beep playback failed: device in use"},
      {"no default output: no other is tried", [](SimAudio& a) { a.add_output(output("Headphones")); },
       std::nullopt, "beep playback failed: no default output device"},
      {"the output refuses the samples", [](SimAudio& a) {
         auto d = output("Speakers");
         d.write_error = "mixer gone";
         a.add_output(d);
         a.set_default_output("Speakers");
       }, std::nullopt, "beep playback failed: mixer gone"},
  };
  for (const Row& r : rows) {
    log::Capture logs;
    Outputs o;
    r.setup(*o.audio);
    std::thread cue([&] { synthesize_and_play_cue(o.out, CueKind::Stop, SoundTheme::Default); });
    // The thread either logs and ends, or writes and then waits on the manual clock.
    ASSERT_TRUE(eventually([&] {
      for (const auto& p : o.audio->playbacks())
        if (!p.samples.empty()) return true;
      return !logs.texts(sounds_log_target).empty();
    })) << r.name;
    o.clock->advance(std::chrono::seconds(1));
    cue.join();
    std::optional<std::string> played_on;
    for (const auto& p : o.audio->playbacks())
      if (!p.samples.empty()) played_on = p.device;
    EXPECT_EQ(played_on, r.played_on) << r.name;
    if (!r.log.empty()) {
      EXPECT_EQ(logs.texts(sounds_log_target), std::vector<std::string>{r.log}) << r.name;
    } else {
      EXPECT_TRUE(logs.texts(sounds_log_target).empty()) << r.name;
    }
  }
}

TEST(CuePlaybackTest, PlayCueReturnsAtOnceAndTheCuePlaysOnItsOwnThread) {
  Outputs o;
  o.out.clock = base::system_clock();
  o.audio->add_output(output("Speakers"));
  o.audio->set_default_output("Speakers");
  play_cue(o.out, CueKind::Start, SoundTheme::Click);
  ASSERT_TRUE(eventually([&] { return !o.audio->playbacks().empty(); }));
  EXPECT_EQ(o.audio->playbacks()[0].samples.size(), 1323u);
  EXPECT_TRUE(eventually([&] { return o.audio->open_output_streams() == 0; }));
}

TEST(CuePlaybackTest, StopCueLaterWaits450msOfTheClock) {
  Outputs o;
  o.audio->add_output(output("Speakers"));
  o.audio->set_default_output("Speakers");
  const auto requested = o.clock->now();
  std::thread later([&] { play_stop_cue_later(o.out, SoundTheme::Chime); });
  // Step the clock; the cue may appear only once 450 ms have passed since the request.
  base::Duration first_seen{};
  for (int step = 0; step < 200 && o.audio->playbacks().empty(); ++step) {
    o.clock->advance(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (!o.audio->playbacks().empty()) first_seen = o.clock->now() - requested;
  }
  later.join();
  ASSERT_TRUE(eventually([&] { return !o.audio->playbacks().empty() && !o.audio->playbacks()[0].samples.empty(); }));
  if (first_seen == base::Duration{}) first_seen = o.clock->now() - requested;
  EXPECT_GE(first_seen, std::chrono::milliseconds(450));
  EXPECT_EQ(o.audio->playbacks()[0].samples, synthesize_cue(CueKind::Stop, SoundTheme::Chime));
  o.clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return o.audio->open_output_streams() == 0; }));
}

}  // namespace
}  // namespace morvane::audio
