#pragma once
// The microphone preview of the settings page: the chosen microphone is opened as a dictation
// would open it (no noise suppression, no speech gate, no gateway), and its levels become
// "listening" state events while no dictation is active. The controller owns the slot and
// wires the hooks to its own flag and event emission.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture.hpp"
#include "base/asio.hpp"
#include "base/runtime.hpp"

namespace morvane::core {

inline constexpr std::string_view core_log_target = "morvane_deradez_desktop::core";

// The controller's `preview_capture`: at most one preview capture at a time.
struct MicPreviewSlot {
  std::mutex mu;
  std::optional<audio::CaptureHandle> capture;
  // Moves on with every end of the preview, so that a start decided before an end (and still
  // opening its device elsewhere) does not open a preview nobody wants any more.
  std::atomic<std::uint64_t> generation{0};
};

// What the preview needs of the controller. Whatever these capture (a controller reference) is
// released when the preview's level task ends.
struct MicPreviewHooks {
  std::function<bool()> is_active;                 // the controller's `active` flag
  std::function<void(float level)> emit_listening;  // "dictation://state" with "listening" and the level
};

struct MicPreviewSource {
  audio::CaptureContext capture;
  // `micDeviceId` of the current settings, read under the settings lock.
  std::function<std::optional<std::string>()> read_device;
  audio::GainCell gain;
};

// Opens the preview unless a dictation is active, a preview already runs, or (when given) the
// slot's generation is no longer `generation`. Blocks (up to the capture's 5 s start limit) with
// the slot locked; a failure is only logged. Never fails.
void start_mic_preview(MicPreviewSlot& slot, const MicPreviewSource& source, base::Runtime& runtime,
                       MicPreviewHooks hooks, std::optional<std::uint64_t> generation = std::nullopt);

// Ends the preview: moves the generation on, empties the slot and stops the capture it held;
// whether a preview ran.
bool end_mic_preview(MicPreviewSlot& slot);

// Starts forward_preview_levels detached on the runtime.
void spawn_mic_preview_levels(base::Runtime& runtime, audio::CaptureReceiver receiver, MicPreviewHooks hooks);

// Emits every level while no dictation is active, drops the frames, ends when the channel closes.
Task<void> forward_preview_levels(audio::CaptureReceiver receiver, MicPreviewHooks hooks);

}  // namespace morvane::core
