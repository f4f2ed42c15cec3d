/*
 * Runs the preview's start and stop as jobs on the blocking pool, wired to the controller's
 * settings, gain, activity flag and state events. Each job holds a strong controller reference
 * until it ends. A generation read when the start is asked for lets a later stop cancel it before
 * its job runs.
 */
#include "core/preview.hpp"

#include <shared_mutex>

#include "core/controller.hpp"
#include "core/events.hpp"
#include "core/mic_preview.hpp"

namespace morvane::core {

void start_controller_mic_preview(const std::shared_ptr<DictationController>& controller) {
  // Read before posting: if this gives 4 and a stop then moves it to 5, the job finds 5 against 4
  // and opens nothing.
  const std::uint64_t generation = controller->mic_preview.generation.load();
  asio::post(controller->runtime().blocking_pool(), [c = controller, generation] {
    MicPreviewSource source{
        .capture = audio::CaptureContext{c->platform.audio, c->shared_clock},
        .read_device =
            [&c]() -> std::optional<std::string> {
              std::shared_lock lock(c->settings.lock);
              return c->settings.value.mic_device_id;
            },
        .gain = c->microphone_gain,
    };
    // The hooks stay in the level task while the preview runs; a strong reference there would keep
    // alive the controller that owns the capture.
    std::weak_ptr<DictationController> weak = c;
    MicPreviewHooks hooks{
        .is_active = [weak] {
          auto k = weak.lock();
          return k && k->active.load();
        },
        .emit_listening =
            [weak](float level) {
              if (auto k = weak.lock()) emit_dictation_state(*k, DictationStateEvent::listening(level));
            },
    };
    start_mic_preview(c->mic_preview, source, c->runtime(), std::move(hooks), generation);
  });
}

void stop_controller_mic_preview(const std::shared_ptr<DictationController>& controller) {
  // Moved on here, not in the job: a start still waiting for the pool must see it.
  controller->mic_preview.generation.fetch_add(1);
  asio::post(controller->runtime().blocking_pool(), [c = controller] {
    if (end_mic_preview(c->mic_preview) && !c->active.load()) emit_dictation_state(*c, DictationStateEvent::idle());
  });
}

}  // namespace morvane::core
