/*
 * Captures and plays audio through WASAPI in shared mode. Listing devices yields objects that hold
 * an endpoint's id, name and direction, and later operations open the endpoint again from the id.
 * A stream runs its own thread, which creates the COM objects, tells the builder through a promise
 * whether opening worked, then sleeps on events until audio is due or the stream is destroyed.
 * Input waits for start() and hands packets to a callback; output runs at once from a queue that
 * write() fills, padded with silence. Failures after opening go to the error callback.
 */
#include "platform/win32/audio.hpp"

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/win32/com.hpp"
#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

namespace {

// The friendly-name property and the two sample subtypes, written out here so that no GUID
// definition library is needed.
constexpr PROPERTYKEY friendly_name_key = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
constexpr GUID subtype_pcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID subtype_float = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// 20 ms buffers, in the 100-ns units WASAPI counts in.
constexpr REFERENCE_TIME buffer_duration = 200000;

// CoCreateInstance needs COM on the calling thread, so callers declare a ComScope first, ahead of
// their interface pointers so that it is destroyed after them.
base::Result<Com<IMMDeviceEnumerator>> enumerator() {
  Com<IMMDeviceEnumerator> e;
  const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      __uuidof(IMMDeviceEnumerator), e.put_void());
  if (FAILED(hr)) return base::fail(hresult_error("creating the device enumerator", hr));
  return e;
}

// GetId allocates the string with the COM allocator, so it is copied and then freed with
// CoTaskMemFree. An unreadable id becomes an empty string, not an error.
std::string endpoint_id(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || !id) return {};
  std::string out = from_wide(id);
  CoTaskMemFree(id);
  return out;
}

base::Result<Com<IMMDevice>> open_endpoint(const std::string& id) {
  auto e = enumerator();
  if (!e) return base::fail(e.error());
  auto wide = to_wide(id);
  if (!wide) return base::fail(wide.error());
  Com<IMMDevice> device;
  const HRESULT hr = (*e)->GetDevice(wide->c_str(), device.put());
  if (FAILED(hr)) return base::fail(hresult_error("opening the audio device", hr));
  return device;
}

base::Result<Com<IAudioClient>> activate_client(IMMDevice* device) {
  Com<IAudioClient> client;
  const HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(hr)) return base::fail(hresult_error("activating the audio client", hr));
  return client;
}

// The shared-mode mix format as a stream configuration. Only 16-bit integer and 32-bit float
// samples are named; anything else is reported as such.
base::Result<StreamConfig> config_of(const WAVEFORMATEX& f) {
  StreamConfig c;
  c.channels = f.nChannels;
  c.sample_rate = f.nSamplesPerSec;
  bool is_float = f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  bool is_pcm = f.wFormatTag == WAVE_FORMAT_PCM;
  // An extensible header carries the real sample type in SubFormat. It adds 22 bytes to
  // WAVEFORMATEX, so with a smaller cbSize there is no SubFormat to read; both flags then stay
  // false and the format is refused.
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.cbSize >= 22) {
    const auto& x = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
    is_float = IsEqualGUID(x.SubFormat, subtype_float);
    is_pcm = IsEqualGUID(x.SubFormat, subtype_pcm);
  }
  // Sample type and width must both match: 16-bit PCM becomes I16, while 24-bit PCM or 64-bit
  // float falls through to the error.
  if (is_float && f.wBitsPerSample == 32) {
    c.format = SampleFormat::F32;
  } else if (is_pcm && f.wBitsPerSample == 16) {
    c.format = SampleFormat::I16;
  } else if (is_pcm && f.wBitsPerSample == 32) {
    c.format = SampleFormat::I32;
  } else if (is_pcm && f.wBitsPerSample == 8) {
    c.format = SampleFormat::U8;
  } else {
    return base::failf("unsupported mix format ({} bits, tag {})", f.wBitsPerSample, f.wFormatTag);
  }
  return c;
}

base::Result<StreamConfig> mix_config(const std::string& id) {
  ComScope com;
  auto device = open_endpoint(id);
  if (!device) return base::fail(device.error());
  auto client = activate_client(device->get());
  if (!client) return base::fail(client.error());
  WAVEFORMATEX* mix = nullptr;
  const HRESULT hr = (*client)->GetMixFormat(&mix);
  if (FAILED(hr) || !mix) return base::fail(hresult_error("reading the mix format", hr));
  auto c = config_of(*mix);
  // config_of copies what it needs by value, so the COM allocation can be freed before the result,
  // good or bad, is returned.
  CoTaskMemFree(mix);
  return c;
}

// The format a stream asks the audio engine for: the configuration as plain PCM or float.
WAVEFORMATEX wave_format(const StreamConfig& c) {
  WAVEFORMATEX f{};
  f.wFormatTag = c.format == SampleFormat::F32 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  f.nChannels = c.channels;
  f.nSamplesPerSec = c.sample_rate;
  // Anything but F32 is laid out as 16-bit, which relies on the build functions letting no format
  // but F32 and I16 through.
  f.wBitsPerSample = c.format == SampleFormat::F32 ? 32 : 16;
  // The size of one frame across all channels: stereo F32 gives 2 * 32 / 8 = 8 bytes, so 48000 Hz
  // comes to 384000 bytes per second.
  f.nBlockAlign = static_cast<WORD>(f.nChannels * f.wBitsPerSample / 8);
  f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
  return f;
}

// Opens an event-driven shared-mode client on the endpoint in the given format; the engine
// converts from its mix format when they differ.
base::Result<Com<IAudioClient>> open_stream_client(const std::string& id, const StreamConfig& config, HANDLE event) {
  auto device = open_endpoint(id);
  if (!device) return base::fail(device.error());
  auto client = activate_client(device->get());
  if (!client) return base::fail(client.error());
  const WAVEFORMATEX format = wave_format(config);
  const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                      AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  // The period has to be 0 in shared mode, where the engine sets the pace. The buffer may come out
  // longer than the duration asked for, so the output stream reads its real size back.
  HRESULT hr = (*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, buffer_duration, 0, &format, nullptr);
  if (FAILED(hr)) return base::fail(hresult_error("initialising the audio stream", hr));
  // An event-driven client cannot be started without an event handle, and it takes the handle only
  // after Initialize.
  hr = (*client)->SetEventHandle(event);
  if (FAILED(hr)) return base::fail(hresult_error("setting the stream event", hr));
  return client;
}

// Starts a stream's own thread, which opens the audio client there and reports through the
// promise whether it could; returns that report.
template <class Run>
base::Status start_stream_thread(std::thread& thread, Run run) {
  std::promise<base::Status> opened;
  auto result = opened.get_future();
  // The lambda owns the promise, so the promise does not depend on this function's locals. run has
  // to set it on every path, because get() below blocks the caller until it does.
  thread = std::thread([run = std::move(run), p = std::move(opened)]() mutable { run(p); });
  return result.get();
}

// ---- input ----------------------------------------------------------------------------------

class WasapiInputStream final : public InputStream {
 public:
  // stop_ and start_ are manual-reset events: once set they stay set, so a signal that comes
  // before the thread waits for it is not lost. ready_ resets itself when a wait takes it, so the
  // loop sleeps again until the engine's next signal.
  WasapiInputStream(std::string id, StreamConfig config, InputDataCallback on_data, StreamErrorCallback on_error)
      : id_(std::move(id)), config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), start_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        ready_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

  // The thread uses this object's members, so it has to end before they are destroyed. The join
  // also waits for a data callback that is still running.
  ~WasapiInputStream() override {
    SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  // Runs the stream thread until the client is open (or failed to open).
  base::Status open() { return start_stream_thread(thread_, [this](std::promise<base::Status>& p) { run(p); }); }

  // Only sets the event; the stream thread starts the client, so a failure to start reaches the
  // error callback and not this caller. A second call changes nothing.
  base::Status start() override {
    SetEvent(start_.get());
    return {};
  }

 private:
  // com is declared first so that the capture service and the client are released before it is
  // destroyed.
  void run(std::promise<base::Status>& opened) {
    ComScope com;
    auto client = open_stream_client(id_, config_, ready_.get());
    if (!client) {
      opened.set_value(std::unexpected(client.error()));
      return;
    }
    Com<IAudioCaptureClient> capture;
    HRESULT hr = (*client)->GetService(__uuidof(IAudioCaptureClient), capture.put_void());
    if (FAILED(hr)) {
      opened.set_value(base::fail(hresult_error("opening the capture service", hr)));
      return;
    }
    // A promise can be set only once and the builder may return from here on, so later failures go
    // through report().
    opened.set_value({});

    HANDLE wait_start[] = {stop_.get(), start_.get()};
    // When both events are set, the wait returns the lower index, so a stop in slot 0 wins over a
    // start. Anything but the start event ends the thread with the client never started.
    if (WaitForMultipleObjects(2, wait_start, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    hr = (*client)->Start();
    if (FAILED(hr)) {
      report(hresult_error("starting the audio stream", hr));
      return;
    }
    HANDLE wait[] = {stop_.get(), ready_.get()};
    // A signal from ready_ and a timeout after 2000 ms both lead to drain(), so a device that
    // stops signalling is still queried and its failure noticed.
    while (WaitForMultipleObjects(2, wait, FALSE, 2000) != WAIT_OBJECT_0) {
      if (!drain(capture.get())) break;
    }
    (*client)->Stop();
  }

  // Delivers every packet that is ready; false once the device is gone.
  bool drain(IAudioCaptureClient* capture) {
    // One wake may find several packets, so the loop goes on until the next packet size is 0. A
    // buffer obtained here has to be released before the next is requested, and its data is valid
    // only until then, so delivery happens in between.
    for (;;) {
      UINT32 frames_next = 0;
      HRESULT hr = capture->GetNextPacketSize(&frames_next);
      if (FAILED(hr)) return failed(hr);
      if (frames_next == 0) return true;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(hr)) return failed(hr);
      // WASAPI counts frames while deliver() counts samples over all channels: 480 stereo frames
      // are 960 samples.
      const std::size_t samples = static_cast<std::size_t>(frames) * config_.channels;
      if (config_.format == SampleFormat::F32) {
        deliver<float>(data, samples, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
      } else {
        deliver<std::int16_t>(data, samples, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
      }
      capture->ReleaseBuffer(frames);
    }
  }

  template <class T>
  void deliver(const BYTE* data, std::size_t samples, bool silent) {
    // The contents of a packet flagged silent are to be ignored, so zeros of the same length take
    // their place and the callback still sees the time pass. For 960 float samples that is 3840
    // zero bytes.
    if (silent || !data) {
      scratch_.assign(samples * sizeof(T), 0);
      data = scratch_.data();
    }
    // The span points into the engine's buffer or scratch_ and holds only during the call; a
    // callback that keeps samples must copy them.
    const std::span<const T> span(reinterpret_cast<const T*>(data), samples);
    try {
      on_data_(InputBuffer(span));
    } catch (...) {
      // The capture side catches its own failures; nothing may leave the stream thread.
    }
  }

  // Returning false lets drain() report the failure and end the capture loop in one statement.
  bool failed(HRESULT hr) {
    report(hr == AUDCLNT_E_DEVICE_INVALIDATED ? base::Error("the audio device is no longer available")
                                              : hresult_error("reading captured audio", hr));
    return false;
  }

  // Runs on the stream thread. Without a callback the failure is not passed on, and the stream
  // just ends.
  void report(const base::Error& e) {
    if (on_error_) on_error_(e.message());
  }

  std::string id_;
  StreamConfig config_;
  InputDataCallback on_data_;
  StreamErrorCallback on_error_;
  Handle stop_, start_, ready_;
  std::thread thread_;
  std::vector<BYTE> scratch_;
};

// ---- output ---------------------------------------------------------------------------------

class WasapiOutputStream final : public OutputStream {
 public:
  WasapiOutputStream(std::string id, StreamConfig config, StreamErrorCallback on_error)
      : id_(std::move(id)), config_(config), on_error_(std::move(on_error)),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), ready_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

  // The thread stops at its next wait, so samples still queued are dropped and not played out.
  ~WasapiOutputStream() override {
    SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
  }

  base::Status open() { return start_stream_thread(thread_, [this](std::promise<base::Status>& p) { run(p); }); }

  const StreamConfig& config() const override { return config_; }

  // Appends to the queue and returns without waiting for playback. After the stream thread has
  // failed nothing would take samples out again, so later calls return the stored failure.
  base::Status write(std::span<const float> interleaved) override {
    std::lock_guard lock(mu_);
    if (failed_) return base::fail(*failed_);
    queued_.insert(queued_.end(), interleaved.begin(), interleaved.end());
    return {};
  }

 private:
  void run(std::promise<base::Status>& opened) {
    ComScope com;
    auto client = open_stream_client(id_, config_, ready_.get());
    if (!client) {
      opened.set_value(std::unexpected(client.error()));
      return;
    }
    Com<IAudioRenderClient> render;
    HRESULT hr = (*client)->GetService(__uuidof(IAudioRenderClient), render.put_void());
    UINT32 buffer_frames = 0;
    // Each step runs only if the one before succeeded, so hr keeps the first failure for the
    // single check below. Starting before the promise is set means the caller receives a stream
    // that is already running, with silence until the first write().
    if (SUCCEEDED(hr)) hr = (*client)->GetBufferSize(&buffer_frames);
    if (SUCCEEDED(hr)) hr = (*client)->Start();
    if (FAILED(hr)) {
      opened.set_value(base::fail(hresult_error("starting the audio output", hr)));
      return;
    }
    opened.set_value({});
    HANDLE wait[] = {stop_.get(), ready_.get()};
    while (WaitForMultipleObjects(2, wait, FALSE, 2000) != WAIT_OBJECT_0) {
      UINT32 padding = 0;
      hr = (*client)->GetCurrentPadding(&padding);
      if (FAILED(hr)) break;
      // Padding is what the engine has yet to play, and only the rest may be written: a buffer of
      // 960 frames with a padding of 480 has 480 free. Requesting more makes GetBuffer fail.
      const UINT32 frames = buffer_frames - padding;
      if (frames == 0) continue;
      BYTE* data = nullptr;
      hr = render->GetBuffer(frames, &data);
      if (FAILED(hr)) break;
      // The cast holds because build_output_stream accepts F32 only, which wave_format turns into
      // 32-bit float samples.
      fill(reinterpret_cast<float*>(data), static_cast<std::size_t>(frames) * config_.channels);
      render->ReleaseBuffer(frames, 0);
    }
    // A stop leaves hr successful, so this branch is for the breaks above.
    if (FAILED(hr)) {
      const base::Error e = hr == AUDCLNT_E_DEVICE_INVALIDATED ? base::Error("the audio device is no longer available")
                                                               : hresult_error("playing audio", hr);
      {
        // The failure is stored before the callback runs and the lock is released in between, so a
        // callback that calls write() gets the failure back instead of blocking on mu_.
        std::lock_guard lock(mu_);
        failed_ = e;
      }
      if (on_error_) on_error_(e.message());
    }
    (*client)->Stop();
  }

  // What was written, then silence.
  void fill(float* out, std::size_t samples) {
    std::lock_guard lock(mu_);
    // With 960 samples wanted and 300 queued, n is 300: those are copied and removed, and the
    // other 660 become zeros. The whole range must be written, since all the requested frames are
    // released for playback.
    const std::size_t n = std::min(samples, queued_.size());
    std::copy_n(queued_.begin(), n, out);
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
    std::fill(out + n, out + samples, 0.0f);
  }

  std::string id_;
  StreamConfig config_;
  StreamErrorCallback on_error_;
  Handle stop_, ready_;
  std::thread thread_;
  std::mutex mu_;
  std::deque<float> queued_;
  std::optional<base::Error> failed_;
};

// ---- devices --------------------------------------------------------------------------------

class WasapiDevice final : public AudioDevice {
 public:
  // Holds strings and no COM pointer, so a device can outlive the ComScope it was made under.
  WasapiDevice(std::string id, std::string name, bool input) : id_(std::move(id)), name_(std::move(name)), input_(input) {}

  base::Result<std::string> name() const override {
    if (name_.empty()) return base::fail("the device has no name");
    return name_;
  }
  base::Result<StreamConfig> default_input_config() const override {
    if (!input_) return base::fail("the device has no input");
    return mix_config(id_);
  }
  base::Result<StreamConfig> default_output_config() const override {
    if (input_) return base::fail("the device has no output");
    auto c = mix_config(id_);
    if (c) c->format = SampleFormat::F32;  // the engine converts; cues are written as floats
    return c;
  }

  base::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, InputDataCallback on_data,
                                                                StreamErrorCallback on_error) override {
    if (!input_) return base::fail("the device has no input");
    // default_input_config may name I32 or U8, but the stream code handles just float and 16-bit
    // samples, so other formats stop here.
    if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16)
      return base::failf("unsupported sample format {}", sample_format_name(config.format));
    auto stream = std::make_unique<WasapiInputStream>(id_, config, std::move(on_data), std::move(on_error));
    // Blocks until the stream thread has reported. On failure the stream is destroyed on return,
    // which joins its thread.
    if (auto s = stream->open(); !s) return base::fail(s.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  base::Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                  StreamErrorCallback on_error) override {
    if (input_) return base::fail("the device has no output");
    if (config.format != SampleFormat::F32) return base::fail("output streams take F32 samples only");
    auto stream = std::make_unique<WasapiOutputStream>(id_, config, std::move(on_error));
    if (auto s = stream->open(); !s) return base::fail(s.error());
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  std::string id_;
  std::string name_;
  bool input_;
};

// A missing or non-string property gives an empty name, which WasapiDevice::name() turns into an
// error. PropVariantInit makes the clear below valid even if GetValue fails, and the clear frees
// the string, so it is copied first.
std::string friendly_name(IMMDevice* device) {
  Com<IPropertyStore> props;
  if (FAILED(device->OpenPropertyStore(STGM_READ, props.put()))) return {};
  PROPVARIANT value;
  PropVariantInit(&value);
  std::string out;
  if (SUCCEEDED(props->GetValue(friendly_name_key, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
    out = from_wide(value.pwszVal);
  PropVariantClear(&value);
  return out;
}

std::shared_ptr<AudioDevice> device_of(IMMDevice* device, bool input) {
  return std::make_shared<WasapiDevice>(endpoint_id(device), friendly_name(device), input);
}

// Having no default device and failing to ask for one both give nullptr; devices() returns an
// error for a failure instead.
std::shared_ptr<AudioDevice> default_device(EDataFlow flow) {
  ComScope com;
  auto e = enumerator();
  if (!e) return nullptr;
  Com<IMMDevice> device;
  if (FAILED((*e)->GetDefaultAudioEndpoint(flow, eConsole, device.put()))) return nullptr;
  return device_of(device.get(), flow == eCapture);
}

base::Result<std::vector<std::shared_ptr<AudioDevice>>> devices(EDataFlow flow) {
  ComScope com;
  auto e = enumerator();
  if (!e) return base::fail(e.error());
  Com<IMMDeviceCollection> all;
  // Only active endpoints are requested, so disabled or unplugged ones are not listed.
  HRESULT hr = (*e)->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, all.put());
  if (FAILED(hr)) return base::fail(hresult_error("listing audio devices", hr));
  UINT count = 0;
  hr = all->GetCount(&count);
  if (FAILED(hr)) return base::fail(hresult_error("listing audio devices", hr));
  std::vector<std::shared_ptr<AudioDevice>> out;
  for (UINT i = 0; i < count; ++i) {
    Com<IMMDevice> device;
    // An endpoint that cannot be fetched is left out, without failing the whole list.
    if (SUCCEEDED(all->Item(i, device.put()))) out.push_back(device_of(device.get(), flow == eCapture));
  }
  return out;
}

}  // namespace

std::shared_ptr<AudioDevice> WasapiAudio::default_input_device() { return default_device(eCapture); }
std::shared_ptr<AudioDevice> WasapiAudio::default_output_device() { return default_device(eRender); }
base::Result<std::vector<std::shared_ptr<AudioDevice>>> WasapiAudio::input_devices() { return devices(eCapture); }
base::Result<std::vector<std::shared_ptr<AudioDevice>>> WasapiAudio::output_devices() { return devices(eRender); }

}  // namespace morvane::platform::win32
