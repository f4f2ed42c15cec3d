#pragma once
// The microphone preview of the settings pages as operations of the controller. Opening a
// microphone can take seconds, so both operations return at once and do their device work on
// the blocking pool, in the order they were asked for: a stop asked after a start always wins.

#include <memory>

namespace morvane::core {

class DictationController;

// Opens the chosen microphone for the preview unless a dictation is active or a preview runs;
// its levels become "listening" state events while no dictation is active. A failure to open
// is only logged ("mic preview failed to start: ...").
void start_controller_mic_preview(const std::shared_ptr<DictationController>& controller);

// Ends the preview; when one ran and no dictation is active, "idle" follows so that the overlay
// leaves the preview's level display.
void stop_controller_mic_preview(const std::shared_ptr<DictationController>& controller);

}  // namespace morvane::core
