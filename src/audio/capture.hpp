#pragma once
// Opening the microphone for one dictation (or the microphone preview) on a thread of its own.
// The starter gets a CaptureHandle once the input stream runs, or an error within 5 s; the
// capture's signal chain sends CaptureMessages into the channel whose sender it was given, and
// the channel closes once the capture has ended.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "audio/pipeline.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/audio.hpp"

namespace morvane::audio {

inline constexpr std::string_view log_target = "morvane_deradez_desktop::audio";
inline constexpr std::string_view capture_thread_name = "morvane-audio-capture";
// Linux keeps 15 bytes of a thread name.
inline constexpr const char* capture_thread_os_name = "morvane-audio-c";
inline constexpr auto capture_start_timeout = std::chrono::seconds(5);
inline constexpr auto capture_stop_poll = std::chrono::milliseconds(25);

// What a capture runs on: the audio devices, and the clock its start deadline and levels use.
struct CaptureContext {
  std::shared_ptr<platform::AudioSystem> audio;
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

struct CaptureParams {
  std::optional<std::string> device;  // a display name; none means the default input device
  bool noise_suppression = false;
  bool speech_gate = false;
  GainCell gain;
  CaptureSender sender;
};

// A running capture. Dropping it stops the capture and waits for its thread.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
      stop();
      stop_ = std::move(other.stop_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~CaptureHandle() { stop(); }

  // Sets the stop flag and waits until the capture thread has ended. Harmless when repeated.
  void stop() noexcept;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Starts the capture thread and waits (at most 5 s of the context's clock) for its report.
// Errors: "spawning audio capture thread", "audio capture start timed out",
// "audio capture failed to start: {reason}".
base::Result<CaptureHandle> start_audio_capture(const CaptureContext& ctx, std::optional<std::string> device,
                                                bool noise_suppression, bool speech_gate, GainCell gain,
                                                CaptureSender sender);

// Consumes the handle: sets its stop flag, then waits until the capture thread has ended.
void stop_capture(CaptureHandle handle);

// Chooses the device, builds the signal chain and starts the input stream (on the capture thread).
base::Result<std::unique_ptr<platform::InputStream>> run_capture_stream(const CaptureContext& ctx, CaptureParams params);

}  // namespace morvane::audio
