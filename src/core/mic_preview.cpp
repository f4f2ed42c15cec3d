/*
 * Opens one microphone capture into a slot and turns the level messages on its channel into hook
 * calls until the channel closes. The slot keeps the capture handle, while the detached level task
 * owns the receiver and the hooks. Starting and ending take the slot's mutex, and the generation
 * lets an end cancel a start that has not got that far.
 */
#include "core/mic_preview.hpp"

#include <variant>

#include "base/log.hpp"

namespace morvane::core {

void start_mic_preview(MicPreviewSlot& slot, const MicPreviewSource& source, base::Runtime& runtime,
                       MicPreviewHooks hooks, std::optional<std::uint64_t> generation) {
  if (hooks.is_active && hooks.is_active()) return;
  std::lock_guard lock(slot.mu);
  if (generation && slot.generation.load() != *generation) return;
  if (slot.capture) return;

  auto [sender, receiver] = audio::capture_channel();
  std::optional<std::string> device = source.read_device ? source.read_device() : std::nullopt;
  auto handle = audio::start_audio_capture(source.capture, std::move(device), false, false, source.gain,
                                           std::move(sender));
  if (!handle) {
    log::warn(core_log_target, "mic preview failed to start: {:#}", handle.error());
    return;
  }
  slot.capture.emplace(std::move(*handle));
  spawn_mic_preview_levels(runtime, std::move(receiver), std::move(hooks));
}

bool end_mic_preview(MicPreviewSlot& slot) {
  // Moved on before waiting for the mutex: a start that has not yet compared generations gives up,
  // and one already opening its device finishes first and is stopped below.
  slot.generation.fetch_add(1);
  std::lock_guard lock(slot.mu);
  if (!slot.capture) return false;
  audio::stop_capture(std::move(*slot.capture));
  slot.capture.reset();
  return true;
}

void spawn_mic_preview_levels(base::Runtime& runtime, audio::CaptureReceiver receiver, MicPreviewHooks hooks) {
  runtime.spawn(forward_preview_levels(std::move(receiver), std::move(hooks)), "mic preview levels");
}

Task<void> forward_preview_levels(audio::CaptureReceiver receiver, MicPreviewHooks hooks) {
  while (auto message = co_await receiver.recv()) {
    if (auto* level = std::get_if<audio::CaptureLevel>(&*message)) {
      // Levels that arrive during a dictation are still taken off the channel, then discarded.
      if (!(hooks.is_active && hooks.is_active()) && hooks.emit_listening) hooks.emit_listening(level->value);
    }
  }
}

}  // namespace morvane::core
