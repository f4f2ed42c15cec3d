#pragma once
// The running dictation session held in the controller's session slot: one microphone capture
// feeding one gateway stream task through a forwarder task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/capture.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "stream/stream.hpp"

namespace morvane::core {

enum class SessionPhase : std::uint8_t {
  Running,   // microphone open, audio flowing
  Stopping,  // commit asked for, waiting for the final text
};

// Who sends the commit after a stop. The commit must follow the last captured frame, and those
// frames may still be in the capture channel when the capture thread has ended; so the forwarder
// sends it once it has drained that channel. When the forwarder is gone already (the capture
// ended on its own before the stop), the stop sends it itself.
struct CommitHandoff {
  std::mutex mu;
  bool stop_requested = false;  // stop_dictation asked for a commit
  bool forwarder_done = false;  // the forwarder passed on every frame and ended
};

struct DictationSession {
  base::Sender<stream::StreamInput> input;
  base::TaskHandle level_task;
  std::uint64_t generation = 0;
  std::optional<audio::CaptureHandle> capture;
  SessionPhase phase = SessionPhase::Running;
  std::shared_ptr<CommitHandoff> commit = std::make_shared<CommitHandoff>();
  // Set when the user cancelled the session: whatever its stream still delivers is not typed.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace morvane::core
