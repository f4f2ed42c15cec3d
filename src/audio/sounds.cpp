/*
 * Computes short sine cues and plays them on the default output, or on another one that opens. A
 * kind and theme select tone segments, which are synthesised at 44100 Hz, converted to the opened
 * stream's rate and channel count, and written in one go. The stream is then kept open until the
 * cue has had time to sound. play_cue runs this on a detached thread, and playback errors end in a
 * debug log line instead of reaching the caller.
 */
#include "audio/sounds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "platform/thread.hpp"
#include "base/unicode.hpp"

namespace morvane::audio {
namespace {

constexpr float peak = 0.2f;
// About 8 ms at 44100 Hz.
constexpr std::size_t max_fade = 352;
constexpr float two_pi = 6.2831855f;

constexpr std::array<ToneSegment, 1> default_start{{{880.0f, 0.09f}}};
constexpr std::array<ToneSegment, 1> default_stop{{{520.0f, 0.09f}}};
constexpr std::array<ToneSegment, 1> click_start{{{1600.0f, 0.03f}}};
constexpr std::array<ToneSegment, 1> click_stop{{{1100.0f, 0.03f}}};
constexpr std::array<ToneSegment, 2> chime_start{{{660.0f, 0.07f}, {990.0f, 0.09f}}};
constexpr std::array<ToneSegment, 2> chime_stop{{{990.0f, 0.07f}, {660.0f, 0.09f}}};

}  // namespace

SoundTheme parse_sound_theme(std::string_view text) {
  std::string t(unicode::trim(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "click" || t == "klick") return SoundTheme::Click;
  if (t == "chime" || t == "ton") return SoundTheme::Chime;
  // Unknown text still gets an audible theme instead of an error.
  return SoundTheme::Default;
}

// The spans point at constants with static storage, so callers may keep them.
std::span<const ToneSegment> cue_segments(CueKind kind, SoundTheme theme) {
  const bool start = kind == CueKind::Start;
  switch (theme) {
    case SoundTheme::Click: return start ? std::span<const ToneSegment>(click_start) : click_stop;
    case SoundTheme::Chime: return start ? std::span<const ToneSegment>(chime_start) : chime_stop;
    case SoundTheme::Default: break;
  }
  return start ? std::span<const ToneSegment>(default_start) : default_stop;
}

std::vector<float> synthesize_cue(CueKind kind, SoundTheme theme) {
  std::vector<float> out;
  for (const ToneSegment& seg : cue_segments(kind, theme)) {
    const auto n = static_cast<std::size_t>(seg.duration_s * static_cast<float>(cue_sample_rate));
    // Capping the fade at half the tone keeps the two ramps from overlapping. A 0.03 s click has
    // 1323 samples, so half is 661 and the 352 limit applies. With n below 2, g is 0 and neither
    // ramp branch runs, so nothing divides by zero.
    const std::size_t g = std::min(n / 2, max_fade);
    const float omega = seg.frequency_hz * two_pi;
    for (std::size_t i = 0; i < n; ++i) {
      // The phase restarts at zero for each segment. Since each also fades in and out, the two
      // chime tones meet near silence rather than with a click.
      float v = peak * std::sin((static_cast<float>(i) / static_cast<float>(cue_sample_rate)) * omega);
      if (i < g) v = v * static_cast<float>(i) / static_cast<float>(g);
      if (i >= n - g) v = v * static_cast<float>(n - i) / static_cast<float>(g);
      out.push_back(v);
    }
  }
  return out;
}

std::uint32_t cue_length_ms(std::size_t samples) {
  return static_cast<std::uint32_t>(static_cast<float>(samples) / static_cast<float>(cue_sample_rate) * 1000.0f);
}

std::vector<float> convert_for_output(std::span<const float> mono, std::uint32_t from_rate,
                                      const platform::StreamConfig& config) {
  // A configuration with no channels is treated as mono.
  const std::size_t channels = std::max<std::size_t>(config.channels, 1);
  std::vector<float> out;
  if (mono.empty() || config.sample_rate == 0) return out;
  if (config.sample_rate == from_rate) {
    out.reserve(mono.size() * channels);
    for (float v : mono) out.insert(out.end(), channels, v);
    return out;
  }
  const double step = static_cast<double>(from_rate) / config.sample_rate;
  // Rounding up covers the whole input: 5 samples from 44100 to 22050 Hz have step 2 and give 3
  // frames, at positions 0, 2 and 4.
  const auto frames = static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) / step));
  out.reserve(frames * channels);
  for (std::size_t k = 0; k < frames; ++k) {
    const double pos = static_cast<double>(k) * step;
    const auto i = std::min(static_cast<std::size_t>(pos), mono.size() - 1);
    // Past the last sample there is nothing to interpolate towards, so it is held. Doubling the
    // rate of 3 samples ends at position 2.5, where i and j are both 2.
    const std::size_t j = std::min(i + 1, mono.size() - 1);
    const auto frac = static_cast<float>(pos - static_cast<double>(i));
    out.insert(out.end(), channels, mono[i] + (mono[j] - mono[i]) * frac);
  }
  return out;
}

base::Result<std::unique_ptr<platform::OutputStream>> open_default_output(platform::AudioSystem& audio) {
  auto open_on = [](platform::AudioDevice& d) -> base::Result<std::unique_ptr<platform::OutputStream>> {
    auto config = d.default_output_config();
    if (!config) return std::unexpected(std::move(config.error()));
    // The cue samples are floats, so the device's default format is replaced while its rate and
    // channel count are kept.
    config->format = platform::SampleFormat::F32;
    return d.build_output_stream(*config, [](std::string_view) {});
  };
  auto def = audio.default_output_device();
  // The other outputs are tried only when a default device exists but does not open.
  if (!def) return base::fail("no default output device");
  auto first = open_on(*def);
  if (first) return first;
  if (auto devices = audio.output_devices()) {
    for (auto& d : *devices) {
      if (auto s = open_on(*d)) return s;
    }
  }
  // If no other output opens either, the caller gets the default device's error, not the last one
  // tried.
  return first;
}

void synthesize_and_play_cue(const CueOutput& out, CueKind kind, SoundTheme theme) {
  // Synthesis comes before opening the device, so its time is not taken out of the hold below.
  const std::vector<float> samples = synthesize_cue(kind, theme);
  const std::uint32_t length_ms = cue_length_ms(samples.size());

  auto stream = open_default_output(*out.audio);
  if (!stream) {
    log::debug(sounds_log_target, "beep playback failed: {}", stream.error());
    return;
  }
  // The output is held for the cue plus 60 ms counted from when it opened.
  const base::SteadyTime close_at = out.clock->now() + std::chrono::milliseconds(length_ms + 60);
  // Conversion follows the configuration reported by the opened stream, which may belong to a
  // fallback device.
  const auto converted = convert_for_output(samples, cue_sample_rate, (*stream)->config());
  if (auto written = (*stream)->write(converted); !written) {
    log::debug(sounds_log_target, "beep playback failed: {}", written.error());
    return;
  }
  // What is unplayed when the output closes is cut off.
  const base::SteadyTime now = out.clock->now();
  // Time spent in write counts towards the hold, so only the rest is slept. A 90 ms cue keeps the
  // stream until 150 ms after opening; it closes when this function returns.
  if (now < close_at) out.clock->sleep_blocking(close_at - now);
}

void play_cue(const CueOutput& out, CueKind kind, SoundTheme theme) {
  try {
    // The lambda copies out, and with it shared ownership of the audio system and clock, because
    // the detached thread can outlive the caller's object. An exception leaving a thread would end
    // the process, hence catch_panics.
    std::thread([out, kind, theme] {
      platform::set_current_thread_name(beep_thread_name);
      base::catch_panics([&] { synthesize_and_play_cue(out, kind, theme); });
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no cue: the dictation does not depend on it.
  }
}

void play_stop_cue_later(const CueOutput& out, SoundTheme theme) {
  out.clock->sleep_blocking(stop_cue_delay);
  // Only the delay blocks; the tone itself plays on its own thread after this returns.
  play_cue(out, CueKind::Stop, theme);
}

}  // namespace morvane::audio
