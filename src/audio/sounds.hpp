#pragma once
// Start and stop cues: short tones computed when they are played, on a thread of their own, so
// that the caller never waits.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/audio.hpp"

namespace morvane::audio {

inline constexpr std::string_view sounds_log_target = "morvane_deradez_desktop::audio::sounds";
inline constexpr const char* beep_thread_name = "morvane-beep";
inline constexpr std::uint32_t cue_sample_rate = 44100;
inline constexpr auto stop_cue_delay = std::chrono::milliseconds(450);

enum class CueKind : std::uint8_t { Start = 0, Stop = 1 };
enum class SoundTheme : std::uint8_t { Default = 0, Click = 1, Chime = 2 };

struct ToneSegment {
  float frequency_hz;
  float duration_s;
};

// Where cues are played, and the clock their waits use.
struct CueOutput {
  std::shared_ptr<platform::AudioSystem> audio;
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

// "click"/"klick" -> Click, "chime"/"ton" -> Chime, anything else -> Default (trimmed, ASCII
// letters compared without case).
SoundTheme parse_sound_theme(std::string_view text);

// The cue's tones, in order.
std::span<const ToneSegment> cue_segments(CueKind kind, SoundTheme theme);
// The cue's mono samples at 44100 Hz.
std::vector<float> synthesize_cue(CueKind kind, SoundTheme theme);
// Whole milliseconds of `samples` at 44100 Hz, truncated.
std::uint32_t cue_length_ms(std::size_t samples);

// Mono samples at `from_rate` as interleaved samples in `config` (linear interpolation, the
// mono value on every channel).
std::vector<float> convert_for_output(std::span<const float> mono, std::uint32_t from_rate,
                                      const platform::StreamConfig& config);

// Opens the default output (or the first output that opens when the default one cannot).
base::Result<std::unique_ptr<platform::OutputStream>> open_default_output(platform::AudioSystem& audio);

// Plays the cue on a new detached "morvane-beep" thread and returns at once.
void play_cue(const CueOutput& out, CueKind kind, SoundTheme theme);
// The cue thread's body: synthesises, plays, keeps the output open for the cue plus 60 ms.
void synthesize_and_play_cue(const CueOutput& out, CueKind kind, SoundTheme theme);
// Waits 450 ms, then plays the stop cue (blocks the calling thread).
void play_stop_cue_later(const CueOutput& out, SoundTheme theme);

}  // namespace morvane::audio
