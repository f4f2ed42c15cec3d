/*
 * Plays and records audio through PortAudio's callback interface. PortAudioSystem starts the
 * library and hands out PaDevice objects, each of which stands for one device index and opens
 * streams on it. Captured samples go from PortAudio's callback straight to the caller's function,
 * while played samples wait in a queue that write fills and the output callback drains. System,
 * devices and streams share one Library handle whose end shuts PortAudio down, so a stream must
 * close before it gives up its share. An input stream still has to be started after it is built;
 * an output stream is already running.
 */
#include "platform/portaudio/portaudio_audio.hpp"

#include <portaudio.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace morvane::platform::portaudio {

// Pairs one Pa_Terminate with the Pa_Initialize in create: it is made after that call has
// succeeded, and the last shared_ptr to go ends the library.
struct PortAudioSystem::Library {
  Library() = default;
  ~Library() { Pa_Terminate(); }
};

namespace {

base::Error pa_error(PaError e) { return base::Error(Pa_GetErrorText(e)); }

class PaInputStream final : public InputStream {
 public:
  PaInputStream(std::shared_ptr<PortAudioSystem::Library> lib, std::uint16_t channels, InputDataCallback on_data,
                StreamErrorCallback on_error)
      : lib_(std::move(lib)), channels_(channels), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  // The body runs before the members are destroyed, so the stream is closed while on_data_ still
  // exists and lib_ still keeps PortAudio initialised. A failed open leaves stream_ null, with
  // nothing to close.
  ~PaInputStream() override {
    if (stream_) {
      Pa_StopStream(stream_);  // returns once the callback has finished
      Pa_CloseStream(stream_);
    }
  }
  // Must succeed before start is called. PortAudio keeps this object's address as the callback's
  // user pointer, so the object must not move while the stream exists.
  base::Status open(PaDeviceIndex device, double rate) {
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = channels_;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    // With an unspecified buffer size the frame count may differ from one callback to the next.
    PaError e = Pa_OpenStream(&stream_, &in, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag, &PaInputStream::cb, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return base::fail(pa_error(e));
    }
    return {};
  }
  base::Status start() override {
    PaError e = Pa_StartStream(stream_);
    if (e != paNoError) return base::fail(pa_error(e));
    return {};
  }

 private:
  // Called by PortAudio, not by the owner of the stream. An overflow is reported first, and the
  // samples that did arrive are still delivered.
  static int cb(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    if ((flags & paInputOverflow) && self->on_error_) self->on_error_("input overflow");
    if (input) {
      // The span counts samples, not frames: 480 frames of 2 channels give 960 floats. It points
      // into PortAudio's buffer and is valid during this call only.
      self->on_data_(InputBuffer(std::span<const float>(static_cast<const float*>(input), frames * self->channels_)));
    }
    return paContinue;
  }
  std::shared_ptr<PortAudioSystem::Library> lib_;
  std::uint16_t channels_;
  InputDataCallback on_data_;
  StreamErrorCallback on_error_;
  PaStream* stream_ = nullptr;
};

class PaOutputStream final : public OutputStream {
 public:
  PaOutputStream(std::shared_ptr<PortAudioSystem::Library> lib, StreamConfig config)
      : lib_(std::move(lib)), config_(config) {}
  ~PaOutputStream() override {
    if (stream_) {
      // Aborting does not wait for pending audio to play out. The stream is closed before mu_ and
      // queue_, which the callback uses, are destroyed.
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
    }
  }
  base::Status open(PaDeviceIndex device) {
    PaStreamParameters out{};
    out.device = device;
    out.channelCount = config_.channels;
    out.sampleFormat = paFloat32;
    out.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowOutputLatency;
    PaError e = Pa_OpenStream(&stream_, nullptr, &out, config_.sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                              &PaOutputStream::cb, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return base::fail(pa_error(e));
    }
    // When only the start fails, stream_ stays set, so the destructor still closes what was
    // opened.
    if (e = Pa_StartStream(stream_); e != paNoError) return base::fail(pa_error(e));
    return {};
  }
  const StreamConfig& config() const override { return config_; }
  // Queues the samples and returns at once; success says nothing about their having been played.
  base::Status write(std::span<const float> interleaved) override {
    std::lock_guard lock(mu_);
    queue_.insert(queue_.end(), interleaved.begin(), interleaved.end());
    return {};
  }

 private:
  // Fills exactly the frames asked for, with silence where the queue runs short: 256 stereo frames
  // need 512 samples, so a queue of 300 gives its 300 and 212 zeros follow. Without the zeros the
  // device would be handed whatever the buffer held.
  static int cb(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaOutputStream*>(user);
    auto* out = static_cast<float*>(output);
    std::size_t n = frames * self->config_.channels;
    std::lock_guard lock(self->mu_);
    std::size_t have = std::min(n, self->queue_.size());
    std::copy_n(self->queue_.begin(), have, out);
    self->queue_.erase(self->queue_.begin(), self->queue_.begin() + static_cast<std::ptrdiff_t>(have));
    std::fill(out + have, out + n, 0.0f);
    return paContinue;
  }
  std::shared_ptr<PortAudioSystem::Library> lib_;
  StreamConfig config_;
  // Guards queue_, which the writing thread and PortAudio's callback share.
  std::mutex mu_;
  std::deque<float> queue_;
  PaStream* stream_ = nullptr;
};

class PaDevice final : public AudioDevice {
 public:
  PaDevice(std::shared_ptr<PortAudioSystem::Library> lib, PaDeviceIndex index) : lib_(std::move(lib)), index_(index) {}

  base::Result<std::string> name() const override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info || !info->name) return base::fail("the device name is unavailable");
    return std::string(info->name);
  }
  base::Result<StreamConfig> default_input_config() const override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info || info->maxInputChannels < 1) return base::fail("the device has no input configuration");
    // At most two channels are offered: an 8-channel device gives 2, a mono one gives 1. The rate
    // loses any fraction.
    return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2)),
                        static_cast<std::uint32_t>(info->defaultSampleRate), SampleFormat::F32};
  }
  base::Result<StreamConfig> default_output_config() const override {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (!info || info->maxOutputChannels < 1) return base::fail("the device has no output configuration");
    return StreamConfig{static_cast<std::uint16_t>(std::min(info->maxOutputChannels, 2)),
                        static_cast<std::uint32_t>(info->defaultSampleRate), SampleFormat::F32};
  }
  base::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, InputDataCallback on_data,
                                                                StreamErrorCallback on_error) override {
    if (config.format != SampleFormat::F32) return base::fail("only F32 input streams are supported");
    auto s = std::make_unique<PaInputStream>(lib_, config.channels, std::move(on_data), std::move(on_error));
    if (auto r = s->open(index_, config.sample_rate); !r) return std::unexpected(std::move(r.error()));
    return s;
  }
  base::Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                  StreamErrorCallback) override {
    if (config.format != SampleFormat::F32) return base::fail("only F32 output streams are supported");
    auto s = std::make_unique<PaOutputStream>(lib_, config);
    if (auto r = s->open(index_); !r) return std::unexpected(std::move(r.error()));
    return s;
  }

 private:
  std::shared_ptr<PortAudioSystem::Library> lib_;
  PaDeviceIndex index_;
};

base::Result<std::vector<std::shared_ptr<AudioDevice>>> list(const std::shared_ptr<PortAudioSystem::Library>& lib,
                                                             bool inputs) {
  PaDeviceIndex count = Pa_GetDeviceCount();
  // A negative count is an error code, not a number of devices.
  if (count < 0) return base::fail(pa_error(count));
  std::vector<std::shared_ptr<AudioDevice>> out;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    // A device with both directions turns up in the input list and in the output list.
    if (info && (inputs ? info->maxInputChannels : info->maxOutputChannels) > 0) {
      out.push_back(std::make_shared<PaDevice>(lib, i));
    }
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<PortAudioSystem>> PortAudioSystem::create() {
  PaError e = Pa_Initialize();
  if (e != paNoError) return base::fail(pa_error(e).context("initialising audio"));
  return std::make_shared<PortAudioSystem>(std::make_shared<Library>());
}

std::shared_ptr<AudioDevice> PortAudioSystem::default_input_device() {
  PaDeviceIndex i = Pa_GetDefaultInputDevice();
  if (i == paNoDevice) return nullptr;
  return std::make_shared<PaDevice>(lib_, i);
}

std::shared_ptr<AudioDevice> PortAudioSystem::default_output_device() {
  PaDeviceIndex i = Pa_GetDefaultOutputDevice();
  if (i == paNoDevice) return nullptr;
  return std::make_shared<PaDevice>(lib_, i);
}

base::Result<std::vector<std::shared_ptr<AudioDevice>>> PortAudioSystem::input_devices() { return list(lib_, true); }

base::Result<std::vector<std::shared_ptr<AudioDevice>>> PortAudioSystem::output_devices() { return list(lib_, false); }

}  // namespace morvane::platform::portaudio
