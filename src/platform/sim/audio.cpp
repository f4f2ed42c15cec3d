/*
 * Simulates audio devices in memory: inputs deliver generated signals and outputs record what is
 * written to them. SimAudio and its device handles share one Core with the device lists and
 * playbacks, while the data of an input stream lives in a StreamCore that its device refers to
 * weakly. A started input stream is fed by pump on the caller's thread or by a thread of its own,
 * and both go through deliver_locked. Core::mu is released before a stream's mu is taken, so a
 * data callback, which runs with the stream's mu held, may itself take Core::mu.
 */
#include "platform/sim/audio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace morvane::platform::sim {
namespace {

// Full scale is 32768, so 0.5 gives 16384 and -1.0 gives -32768, while 1.0 would give 32768 and is
// clamped to 32767. NaN and infinities become silence, since lround has no usable result for them.
std::int16_t to_i16(float x) {
  if (!std::isfinite(x)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::lround(static_cast<double>(x) * 32768.0), -32768L, 32767L));
}

// The same scale shifted up by 32768, which is therefore silence: -1.0 gives 0, 0.5 gives 49152,
// and 1.0 is clamped from 65536 to 65535.
std::uint16_t to_u16(float x) {
  if (!std::isfinite(x)) return 32768;
  return static_cast<std::uint16_t>(std::clamp(std::lround(static_cast<double>(x) * 32768.0) + 32768L, 0L, 65535L));
}

// Lowest byte first: the bytes 2C 01 give 0x2C + (0x01 << 8) = 300. The caller makes sure that at
// + bytes lies within b, and bytes is at most 4.
std::uint32_t read_le(const std::vector<unsigned char>& b, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

}  // namespace

// ---- signals ----

SimSignal SimSignal::silence() {
  return {[](std::uint64_t, std::uint16_t) { return 0.0f; }};
}

// The phase comes from the absolute frame number, so consecutive buffers join without a jump, and
// all channels carry the same value. At 12000 Hz and a rate of 48000, frame 1 is a quarter period
// and gives the full amplitude. The pitch is right only if the stream runs at the sample_rate
// given here.
SimSignal SimSignal::sine(double frequency_hz, float amplitude, double sample_rate) {
  return {[=](std::uint64_t frame, std::uint16_t) {
    return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_hz *
                                                   static_cast<double>(frame) / sample_rate));
  }};
}

SimSignal SimSignal::callback(std::function<float(std::uint64_t, std::uint16_t)> fn) { return {std::move(fn)}; }

// Reads the whole file at once and turns its samples into floats. The file's own sample rate is
// not read: one file frame answers one stream frame.
base::Result<SimSignal> SimSignal::wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::failf("opening {}", path.string());
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return base::failf("{} is not a WAV file", path.string());
  }
  std::uint32_t format = 0, channels = 0, bits = 0;
  const unsigned char* data = nullptr;
  std::size_t data_len = 0;
  // Walks the chunks, each with a 4-byte name and a 4-byte length before its body. Unknown chunks
  // are stepped over.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::uint32_t len = read_le(b, at + 4, 4);
    std::size_t body = at + 8;
    // A length reaching past the end of the file is cut to what is there, so a truncated recording
    // still loads and the reads below stay within b.
    if (len > b.size() - body) len = static_cast<std::uint32_t>(b.size() - body);
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && len >= 16) {
      format = read_le(b, body, 2);
      channels = read_le(b, body + 2, 2);
      bits = read_le(b, body + 14, 2);
      if (format == 0xFFFE && len >= 26) format = read_le(b, body + 24, 2);  // extensible: sub-format
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      data = b.data() + body;
      data_len = len;
    }
    // Chunks are padded to an even length: a 5-byte body is followed by one filler byte, so the
    // next chunk starts 6 bytes on.
    at = body + len + (len & 1);
  }
  bool pcm16 = format == 1 && bits == 16;
  bool float32 = format == 3 && bits == 32;
  if (!data || channels == 0 || !(pcm16 || float32)) {
    return base::failf("{}: only 16-bit PCM and 32-bit float WAV files are supported", path.string());
  }
  // Shared, so that copies of the signal use the same samples instead of duplicating them.
  auto samples = std::make_shared<std::vector<float>>();
  std::size_t width = bits / 8;
  // Bytes at the end that do not fill a whole sample are dropped.
  for (std::size_t i = 0; i + width <= data_len; i += width) {
    if (pcm16) {
      std::int16_t v;
      // Copied rather than read through a cast pointer, because the position in the byte buffer
      // need not be aligned for the type.
      std::memcpy(&v, data + i, 2);
      samples->push_back(static_cast<float>(v) / 32768.0f);
    } else {
      float v;
      std::memcpy(&v, data + i, 4);
      samples->push_back(v);
    }
  }
  // Whole frames only: 7 samples of a stereo file make 3 frames, and the last sample is not
  // played.
  std::uint64_t frames = samples->size() / channels;
  std::uint16_t ch = static_cast<std::uint16_t>(channels);
  return SimSignal{[samples, frames, ch](std::uint64_t frame, std::uint16_t channel) {
    // Past its end the file is followed by silence; it does not repeat.
    if (frame >= frames) return 0.0f;
    // A channel the file lacks takes the file's last one, so a mono file sounds on both sides of a
    // stereo stream. In a stereo file, frame 3 of channel 1 is sample 3 * 2 + 1 = 7.
    return (*samples)[frame * ch + std::min<std::uint16_t>(channel, ch - 1)];
  }};
}

// ---- hold ----

void SimHold::release() {
  {
    std::lock_guard lock(mu_);
    // Nothing sets this back, so after one release later calls of block pass straight through.
    released_ = true;
  }
  cv_.notify_all();
}

// Returns false if fewer than n calls of block have arrived when the time is up. Arrivals are
// counted for good, including those already released.
bool SimHold::wait_reached(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return reached_ >= n; });
}

// Counts the arrival and wakes wait_reached before waiting itself. Both waits use one condition
// variable, hence notify_all: a single wake-up could go to the wrong waiter.
void SimHold::block() {
  std::unique_lock lock(mu_);
  ++reached_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_; });
}

// ---- state ----

namespace {

// State of one input stream. mu guards it and is held while on_data and on_error run, so a
// callback must not destroy its own stream or pump it: the mutex is not recursive.
struct StreamCore {
  std::mutex mu;
  std::condition_variable cv;
  InputDataCallback on_data;
  StreamErrorCallback on_error;
  StreamConfig config;
  std::size_t buffer_frames = 0;
  SimSignal signal;
  SimPacing pacing = SimPacing::manual;
  bool started = false;
  bool closed = false;
  bool dead = false;  // the device vanished
  // Position of the next buffer in the signal, counted in frames since the start.
  std::uint64_t frame = 0;
  // Reused from buffer to buffer, so the samples a callback sees are overwritten by the next
  // delivery.
  std::vector<float> f32;
  std::vector<std::int16_t> i16;
  std::vector<std::uint16_t> u16;
  std::thread thread;

  // With mu held. Generates and delivers one buffer.
  bool deliver_locked() {
    // A refusal leaves frame as it is and tells pump to stop.
    if (!started || closed || dead || !on_data) return false;
    std::size_t n = buffer_frames * config.channels;
    // Turns an interleaved index into frame and channel: with 2 channels, k = 5 is channel 1 of
    // the frame 2 after the current one.
    auto value = [&](std::size_t k) {
      return signal.sample(frame + k / config.channels, static_cast<std::uint16_t>(k % config.channels));
    };
    switch (config.format) {
      case SampleFormat::I16:
        i16.resize(n);
        for (std::size_t k = 0; k < n; ++k) i16[k] = to_i16(value(k));
        on_data(InputBuffer(std::span<const std::int16_t>(i16)));
        break;
      case SampleFormat::U16:
        u16.resize(n);
        for (std::size_t k = 0; k < n; ++k) u16[k] = to_u16(value(k));
        on_data(InputBuffer(std::span<const std::uint16_t>(u16)));
        break;
      // This is F32: build_input_stream refuses formats other than the three handled here.
      default:
        f32.resize(n);
        for (std::size_t k = 0; k < n; ++k) f32[k] = value(k);
        on_data(InputBuffer(std::span<const float>(f32)));
        break;
    }
    frame += buffer_frames;
    return true;
  }

  // Delivers a buffer each period, for example every 10 ms for 480 frames at 48000 Hz, until the
  // stream is closed. After the device has vanished the loop goes on without delivering.
  void run_real_time() {
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(buffer_frames) / config.sample_rate));
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mu);
    while (!closed) {
      deliver_locked();
      // The next time is reckoned from the previous target, not from now, so a slow callback
      // causes no lasting drift; late buffers follow at once.
      next += period;
      // The wait gives up mu, which lets the destructor and remove_device get in between buffers,
      // and it ends early on closing.
      cv.wait_until(lock, next, [&] { return closed; });
    }
  }
};

// Shared by the device list and the handles. A handle kept after removal still has this state and
// sees removed.
struct InputState {
  SimInputDevice setup;
  bool removed = false;
  // Weak, so that a device does not keep streams alive after their owner has dropped them.
  std::vector<std::weak_ptr<StreamCore>> streams;
};

struct OutputState {
  SimOutputDevice setup;
  bool removed = false;
};

}  // namespace

// Shared with handles and output streams, which may therefore outlive SimAudio. mu also guards the
// contents of the input, output and playback records.
struct SimAudio::Core {
  mutable std::mutex mu;
  std::vector<std::shared_ptr<InputState>> inputs;
  std::vector<std::shared_ptr<OutputState>> outputs;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  bool enumeration_fails = false;
  // Records stay here after their streams have closed, so what was played can still be looked at.
  std::vector<std::shared_ptr<SimPlayback>> playbacks;
};

namespace {

class SimInputStream final : public InputStream {
 public:
  SimInputStream(std::shared_ptr<StreamCore> s, bool start_fails) : s_(std::move(s)), start_fails_(start_fails) {}
  ~SimInputStream() override {
    {
      // closed is set under mu so that the thread cannot miss it between testing and waiting. The
      // lock is dropped before join, because the thread needs mu to leave its wait.
      std::lock_guard lock(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
    if (s_->thread.joinable()) s_->thread.join();
    std::lock_guard lock(s_->mu);
    // pump or remove_device may still hold the core for a moment; clearing the callbacks here
    // frees what they captured together with the stream.
    s_->on_data = nullptr;
    s_->on_error = nullptr;
  }
  base::Status start() override {
    if (start_fails_) return base::fail("the simulated device refused to start");
    std::lock_guard lock(s_->mu);
    // A second start does nothing. Assigning a new thread over a running one would end the
    // program.
    if (s_->started) return {};
    s_->started = true;
    // The plain pointer suffices, as the destructor joins the thread before s_ is released.
    if (s_->pacing == SimPacing::real_time) s_->thread = std::thread([s = s_.get()] { s->run_real_time(); });
    return {};
  }

 private:
  std::shared_ptr<StreamCore> s_;
  bool start_fails_;
};

class SimOutputStream final : public OutputStream {
 public:
  SimOutputStream(std::shared_ptr<SimAudio::Core> core, std::shared_ptr<SimPlayback> p, std::optional<std::string> write_error)
      : core_(std::move(core)), p_(std::move(p)), write_error_(std::move(write_error)) {}
  ~SimOutputStream() override {
    std::lock_guard lock(core_->mu);
    // Marks the record as finished but leaves its samples in the Core's list.
    p_->open = false;
  }
  const StreamConfig& config() const override { return p_->config; }
  base::Status write(std::span<const float> interleaved) override {
    std::lock_guard lock(core_->mu);
    // With a write error set, each write fails and nothing is recorded.
    if (write_error_) return base::fail(*write_error_);
    p_->samples.insert(p_->samples.end(), interleaved.begin(), interleaved.end());
    return {};
  }

 private:
  std::shared_ptr<SimAudio::Core> core_;
  std::shared_ptr<SimPlayback> p_;
  std::optional<std::string> write_error_;
};

class SimInputHandle final : public AudioDevice {
 public:
  SimInputHandle(std::shared_ptr<SimAudio::Core> core, std::shared_ptr<InputState> st)
      : core_(std::move(core)), st_(std::move(st)) {}

  base::Result<std::string> name() const override {
    std::lock_guard lock(core_->mu);
    if (st_->setup.name_fails || st_->removed) return base::fail("the device name is unavailable");
    return st_->setup.name;
  }
  base::Result<StreamConfig> default_input_config() const override {
    std::lock_guard lock(core_->mu);
    if (st_->removed) return base::fail("the device is no longer available");
    if (!st_->setup.config) return base::fail("the device reports no input configuration");
    return *st_->setup.config;
  }
  base::Result<StreamConfig> default_output_config() const override {
    return base::fail("the device has no output configuration");
  }
  base::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, InputDataCallback on_data,
                                                                StreamErrorCallback on_error) override {
    // The settings are copied so that Core::mu is not held during block: a test can hold a build
    // here and still use the other devices.
    SimInputDevice setup;
    {
      std::lock_guard lock(core_->mu);
      if (st_->removed) return base::fail("the device is no longer available");
      setup = st_->setup;
    }
    // The faults apply in this order: the hold, the exception, the error, then the format check. A
    // build can thus be held first and fail afterwards.
    if (setup.hold_build) setup.hold_build->block();
    if (setup.build_throws) throw std::runtime_error("simulated driver fault");
    if (setup.build_error) return base::fail(*setup.build_error);
    if (config.format != SampleFormat::I16 && config.format != SampleFormat::U16 && config.format != SampleFormat::F32) {
      return base::failf("sample format {} is not supported by the stream", sample_format_name(config.format));
    }
    auto s = std::make_shared<StreamCore>();
    s->on_data = std::move(on_data);
    s->on_error = std::move(on_error);
    s->config = config;
    s->buffer_frames = setup.buffer_frames;
    s->signal = setup.signal;
    s->pacing = setup.pacing;
    {
      std::lock_guard lock(core_->mu);
      // Streams that have gone are cleared out whenever a new one is built, which keeps the list
      // from growing with each build.
      std::erase_if(st_->streams, [](const auto& w) { return w.expired(); });
      st_->streams.push_back(s);
    }
    return std::make_unique<SimInputStream>(std::move(s), setup.start_fails);
  }
  base::Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig&, StreamErrorCallback) override {
    return base::fail("the device has no output configuration");
  }

 private:
  std::shared_ptr<SimAudio::Core> core_;
  std::shared_ptr<InputState> st_;
};

class SimOutputHandle final : public AudioDevice {
 public:
  SimOutputHandle(std::shared_ptr<SimAudio::Core> core, std::shared_ptr<OutputState> st)
      : core_(std::move(core)), st_(std::move(st)) {}

  base::Result<std::string> name() const override {
    std::lock_guard lock(core_->mu);
    if (st_->setup.name_fails || st_->removed) return base::fail("the device name is unavailable");
    return st_->setup.name;
  }
  base::Result<StreamConfig> default_input_config() const override {
    return base::fail("the device has no input configuration");
  }
  base::Result<StreamConfig> default_output_config() const override {
    std::lock_guard lock(core_->mu);
    if (st_->removed) return base::fail("the device is no longer available");
    if (!st_->setup.config) return base::fail("the device reports no output configuration");
    return *st_->setup.config;
  }
  base::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig&, InputDataCallback,
                                                                StreamErrorCallback) override {
    return base::fail("the device has no input configuration");
  }
  base::Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                  StreamErrorCallback) override {
    std::lock_guard lock(core_->mu);
    if (st_->removed) return base::fail("the device is no longer available");
    if (st_->setup.open_error) return base::fail(*st_->setup.open_error);
    if (config.format != SampleFormat::F32) return base::fail("only F32 output streams are supported");
    // Starts with no samples and open set. The Core's list and the stream share this one record,
    // so writes show up in playbacks.
    auto p = std::make_shared<SimPlayback>(SimPlayback{st_->setup.name, config, {}, true});
    core_->playbacks.push_back(p);
    return std::make_unique<SimOutputStream>(core_, std::move(p), st_->setup.write_error);
  }

 private:
  std::shared_ptr<SimAudio::Core> core_;
  std::shared_ptr<OutputState> st_;
};

}  // namespace

SimAudio::SimAudio() : core_(std::make_shared<Core>()) {}
SimAudio::~SimAudio() = default;

void SimAudio::add_input(SimInputDevice device) {
  std::lock_guard lock(core_->mu);
  core_->inputs.push_back(std::make_shared<InputState>(InputState{std::move(device), false, {}}));
}

void SimAudio::add_output(SimOutputDevice device) {
  std::lock_guard lock(core_->mu);
  core_->outputs.push_back(std::make_shared<OutputState>(OutputState{std::move(device), false}));
}

// The name is looked up when the default device is asked for, so it may be set before the device
// is added.
void SimAudio::set_default_input(std::optional<std::string> name) {
  std::lock_guard lock(core_->mu);
  core_->default_input = std::move(name);
}

void SimAudio::set_default_output(std::optional<std::string> name) {
  std::lock_guard lock(core_->mu);
  core_->default_output = std::move(name);
}

void SimAudio::fail_enumeration(bool fail) {
  std::lock_guard lock(core_->mu);
  core_->enumeration_fails = fail;
}

// Takes out each input and output of that name. Open input streams are collected under Core::mu
// and told after it is released, so their error callbacks may call back into SimAudio's device
// lists.
void SimAudio::remove_device(std::string_view name) {
  std::vector<std::shared_ptr<StreamCore>> streams;
  {
    std::lock_guard lock(core_->mu);
    for (auto& in : core_->inputs) {
      if (in->setup.name != name) continue;
      // Set before the erase below, which goes by this flag; handles still held elsewhere read it
      // to refuse further use.
      in->removed = true;
      for (auto& w : in->streams)
        if (auto s = w.lock()) streams.push_back(std::move(s));
    }
    std::erase_if(core_->inputs, [](const auto& in) { return in->removed; });
    for (auto& out : core_->outputs)
      if (out->setup.name == name) out->removed = true;
    std::erase_if(core_->outputs, [](const auto& out) { return out->removed; });
  }
  for (auto& s : streams) {
    std::lock_guard lock(s->mu);
    // Streams that are closed or already reported are skipped, so on_error hears of the removal
    // once.
    if (s->dead || s->closed) continue;
    s->dead = true;
    if (s->on_error) s->on_error("the device was removed");
  }
}

// Delivers on the calling thread and returns the total over all matching streams: 2 started manual
// streams and 3 buffers give 6. Streams with real-time pacing are left to their own threads.
std::size_t SimAudio::pump(std::string_view device, std::size_t buffers) {
  std::vector<std::shared_ptr<StreamCore>> streams;
  {
    std::lock_guard lock(core_->mu);
    for (auto& in : core_->inputs) {
      if (in->setup.name != device) continue;
      for (auto& w : in->streams)
        if (auto s = w.lock()) streams.push_back(std::move(s));
    }
  }
  std::size_t delivered = 0;
  for (auto& s : streams) {
    std::lock_guard lock(s->mu);
    if (s->pacing != SimPacing::manual) continue;
    // Stops at the first refusal, so a stream that is not started, closed or dead adds nothing.
    for (std::size_t i = 0; i < buffers && s->deliver_locked(); ++i) ++delivered;
  }
  return delivered;
}

// Counts streams that still exist, started or not. A removed device is no longer listed and gives
// 0.
std::size_t SimAudio::open_input_streams(std::string_view device) const {
  std::lock_guard lock(core_->mu);
  std::size_t n = 0;
  for (auto& in : core_->inputs)
    if (in->setup.name == device)
      for (auto& w : in->streams) n += w.expired() ? 0 : 1;
  return n;
}

std::vector<SimPlayback> SimAudio::playbacks() const {
  std::lock_guard lock(core_->mu);
  std::vector<SimPlayback> out;
  // Copies the record itself, so the caller's list does not change with later writes.
  for (auto& p : core_->playbacks) out.push_back(*p);
  return out;
}

std::size_t SimAudio::open_output_streams() const {
  std::lock_guard lock(core_->mu);
  return static_cast<std::size_t>(std::count_if(core_->playbacks.begin(), core_->playbacks.end(),
                                                [](const auto& p) { return p->open; }));
}

// Null when no default is set or no present device has its name. Among devices of the same name
// the first one added is taken.
std::shared_ptr<AudioDevice> SimAudio::default_input_device() {
  std::lock_guard lock(core_->mu);
  if (!core_->default_input) return nullptr;
  for (auto& in : core_->inputs)
    if (in->setup.name == *core_->default_input) return std::make_shared<SimInputHandle>(core_, in);
  return nullptr;
}

std::shared_ptr<AudioDevice> SimAudio::default_output_device() {
  std::lock_guard lock(core_->mu);
  if (!core_->default_output) return nullptr;
  for (auto& out : core_->outputs)
    if (out->setup.name == *core_->default_output) return std::make_shared<SimOutputHandle>(core_, out);
  return nullptr;
}

base::Result<std::vector<std::shared_ptr<AudioDevice>>> SimAudio::input_devices() {
  std::lock_guard lock(core_->mu);
  // The failure switch affects the two listings; the default devices can still be obtained.
  if (core_->enumeration_fails) return base::fail("the simulated device enumeration failed");
  std::vector<std::shared_ptr<AudioDevice>> out;
  for (auto& in : core_->inputs) out.push_back(std::make_shared<SimInputHandle>(core_, in));
  return out;
}

base::Result<std::vector<std::shared_ptr<AudioDevice>>> SimAudio::output_devices() {
  std::lock_guard lock(core_->mu);
  if (core_->enumeration_fails) return base::fail("the simulated device enumeration failed");
  std::vector<std::shared_ptr<AudioDevice>> out;
  for (auto& o : core_->outputs) out.push_back(std::make_shared<SimOutputHandle>(core_, o));
  return out;
}

}  // namespace morvane::platform::sim
