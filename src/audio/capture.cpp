/*
 * Runs microphone capture on a thread of its own and hands the caller a handle that stops it. The
 * starter launches the thread and waits for a single report, while the thread picks the device,
 * builds the processing chain and starts the stream. From then on samples flow from the device
 * callback, converted to float where needed, into the pipeline that holds the channel's sender.
 * The starter and the thread share only the stop flag and the report, both reference counted, so
 * either side may finish first. The stream is dropped on the capture thread once the flag is set.
 */
#include "audio/capture.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "platform/thread.hpp"

namespace morvane::audio {
namespace {

using platform::InputBuffer;
using platform::SampleFormat;

// The one message from the capture thread to the waiting starter. `closed` without an outcome
// means the thread ended before it could report.
struct StartReport {
  std::mutex mu;
  std::condition_variable cv;
  bool reported = false;
  // Empty after a successful start, so it has a meaning only once reported is true.
  std::optional<std::string> failure;
  bool closed = false;

  void send(std::optional<std::string> failure_text) {
    {
      std::lock_guard lock(mu);
      // The first report wins; a later one is ignored.
      if (reported) return;
      reported = true;
      failure = std::move(failure_text);
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

// The data callback and what it owns: the chain, and the conversion buffer of integer formats.
struct InputCallbackState {
  std::unique_ptr<AudioPipeline> pipeline;
  std::uint16_t channels = 1;
  // Kept between callbacks because clear() leaves the capacity in place, so later buffers of the
  // same size need no allocation.
  std::vector<float> converted;
};

void on_input_samples(InputCallbackState& st, const InputBuffer& buffer) {
  // An exception must not escape into the audio backend that calls this, so a failing buffer is
  // logged and dropped and the next one is still handled.
  try {
    std::span<const float> floats;
    if (auto* i16 = std::get_if<std::span<const std::int16_t>>(&buffer)) {
      st.converted.clear();
      // Full positive scale maps to exactly 1.0, while -32768 lands slightly below -1.0, at about
      // -1.00003.
      for (std::int16_t x : *i16) st.converted.push_back(static_cast<float>(x) / 32767.0f);
      floats = st.converted;
    } else if (auto* u16 = std::get_if<std::span<const std::uint16_t>>(&buffer)) {
      st.converted.clear();
      // Unsigned samples are centred on 32768: 0 becomes -1.0, 32768 becomes 0.0 and 65535 about
      // 0.99997.
      for (std::uint16_t x : *u16) st.converted.push_back((static_cast<float>(x) - 32768.0f) / 32768.0f);
      floats = st.converted;
    } else {
      floats = std::get<std::span<const float>>(buffer);
    }
    st.pipeline->downmix_to_mono(floats, st.channels);
  } catch (...) {
    log::error(log_target, "audio data callback panicked (suppressed)", {});
  }
}

void on_input_error(std::string_view text) { log::warn(log_target, "audio stream error: {}", text); }

// The id is compared with device names, and the first match wins. A chosen device that is absent
// is an error and does not fall back to the default one.
base::Result<std::shared_ptr<platform::AudioDevice>> choose_device(platform::AudioSystem& audio,
                                                                  const std::optional<std::string>& id) {
  if (!id) {
    auto d = audio.default_input_device();
    if (!d) return base::fail("no default input device");
    return d;
  }
  auto devices = audio.input_devices();
  if (!devices) return base::fail(std::move(devices.error()).context("listing input devices"));
  for (auto& d : *devices) {
    auto name = d->name();
    if (name && *name == *id) return d;  // devices that cannot name themselves are skipped
  }
  return base::failf("selected microphone not found: {}", *id);
}

void capture_thread_main(CaptureContext ctx, CaptureParams params, std::shared_ptr<StartReport> report,
                         std::shared_ptr<std::atomic<bool>> stop) {
  platform::set_current_thread_name(capture_thread_os_name);
  // The destructor also runs when an exception unwinds the thread, so the starter is woken at once
  // and does not wait out its timeout.
  struct CloseOnExit {
    StartReport& r;
    ~CloseOnExit() { r.close(); }
  } close_on_exit{*report};

  auto stream = run_capture_stream(ctx, std::move(params));
  if (!stream) {
    report->send(stream.error().message());
    return;
  }
  // Sent only after the stream has started, because the starter returns its handle on this report.
  report->send(std::nullopt);
  while (!stop->load(std::memory_order_relaxed)) std::this_thread::sleep_for(capture_stop_poll);
  // Dropping the stream ends delivery and drops the chain with the channel's sender.
  stream->reset();
}

}  // namespace

base::Result<std::unique_ptr<platform::InputStream>> run_capture_stream(const CaptureContext& ctx, CaptureParams params) {
  auto device = choose_device(*ctx.audio, params.device);
  if (!device) return std::unexpected(std::move(device.error()));

  auto config = (*device)->default_input_config();
  if (!config) return base::fail(std::move(config.error()).context("querying default input config"));

  // Shared because the callback has to own the state for as long as the stream may call it, beyond
  // the end of this function.
  auto st = std::make_shared<InputCallbackState>();
  st->channels = config->channels;
  st->pipeline = std::make_unique<AudioPipeline>(config->sample_rate, params.noise_suppression, params.speech_gate,
                                                 std::move(params.gain), std::move(params.sender), ctx.clock);

  switch (config->format) {
    case SampleFormat::I16:
    case SampleFormat::U16:
      // Space for 8192 samples is set aside before the stream starts, so buffers up to that size
      // convert without allocating in the callback. Float input skips the conversion buffer.
      st->converted.reserve(8192);
      break;
    case SampleFormat::F32:
      break;
    default:
      return base::failf("unsupported input sample format: {}", platform::sample_format_name(config->format));
  }

  auto stream = (*device)->build_input_stream(
      *config, [st](const InputBuffer& b) { on_input_samples(*st, b); }, on_input_error);
  st.reset();  // the stream's callback is now the chain's only owner
  if (!stream) return base::fail(stream.error().message());

  if (auto started = (*stream)->start(); !started) {
    return base::fail(std::move(started.error()).context("starting audio stream"));
  }
  return std::move(*stream);
}

base::Result<CaptureHandle> start_audio_capture(const CaptureContext& ctx, std::optional<std::string> device,
                                                bool noise_suppression, bool speech_gate, GainCell gain,
                                                CaptureSender sender) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto report = std::make_shared<StartReport>();
  CaptureParams params{std::move(device), noise_suppression, speech_gate, std::move(gain), std::move(sender)};

  std::thread thread;
  try {
    // The context is copied and the parameters are moved in, so the thread refers to nothing on
    // the starter's stack and can outlive this call.
    thread = std::thread([ctx, params = std::move(params), report, stop]() mutable {
      base::catch_panics([&] { capture_thread_main(ctx, std::move(params), report, stop); });
    });
  } catch (const std::system_error& e) {
    return base::fail(base::Error(e.what()).context("spawning audio capture thread"));
  }

  const base::SteadyTime deadline = ctx.clock->now() + capture_start_timeout;
  std::unique_lock lock(report->mu);
  // Testing both flags under the lock covers spurious wake-ups and a report sent before the wait
  // began.
  while (!report->reported && !report->closed) {
    const base::SteadyTime now = ctx.clock->now();
    if (now >= deadline) break;
    // Short real waits, so that a test clock moved by hand is noticed as well.
    report->cv.wait_for(lock, std::min<base::Duration>(deadline - now, std::chrono::milliseconds(10)));
  }
  if (report->reported) {
    // Copied while the lock is held, since the report is shared with the capture thread.
    auto failure = report->failure;
    lock.unlock();
    if (!failure) return CaptureHandle(std::move(stop), std::move(thread));
    thread.join();  // it ends right after reporting
    return base::failf("audio capture failed to start: {}", *failure);
  }
  // Released first, so a capture thread that is about to report or close can take the mutex.
  lock.unlock();
  // Given up: a thread that still succeeds finds the flag set at its first check.
  stop->store(true, std::memory_order_relaxed);
  // A join could block for as long as the device call hangs, and destroying a thread that is still
  // joinable would terminate the process.
  thread.detach();
  return base::fail("audio capture start timed out");
}

// Returns once the capture thread has ended, which can take up to one poll interval plus the
// stream's teardown. A second call does nothing more, as the thread is no longer joinable.
void CaptureHandle::stop() noexcept {
  if (stop_) stop_->store(true, std::memory_order_relaxed);
  if (thread_.joinable()) {
    try {
      thread_.join();
    } catch (...) {
      // Nothing to report: the capture is over either way.
    }
  }
}

void stop_capture(CaptureHandle handle) { handle.stop(); }

}  // namespace morvane::audio
