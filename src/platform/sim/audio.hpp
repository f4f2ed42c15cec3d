#pragma once
// Simulated audio devices. Microphones play a generated signal (sine, silence, a function of
// the frame index) or a WAV file, in buffers of the size the device was given, either in real
// time on their own stream thread or only when a test pumps them (the pumping thread then acts
// as the device's stream thread). Devices can be made to fail every step of opening, to block
// while opening, and to vanish while streaming. Outputs keep what was written to them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/audio.hpp"

namespace morvane::platform::sim {

// A signal as a function of (frame index, channel) in [-1, 1]. For integer devices a value x is
// delivered as round(x * 32768) (I16) or round(x * 32768) + 32768 (U16), clamped to the format.
struct SimSignal {
  std::function<float(std::uint64_t frame, std::uint16_t channel)> sample;

  static SimSignal silence();
  static SimSignal sine(double frequency_hz, float amplitude, double sample_rate);
  static SimSignal callback(std::function<float(std::uint64_t frame, std::uint16_t channel)> fn);
  // A 16-bit PCM or 32-bit float WAV file, played once at the device's rate (its own rate is not
  // converted), then silence. Channels beyond the file's repeat its last channel.
  static base::Result<SimSignal> wav(const std::filesystem::path& path);
};

enum class SimPacing : std::uint8_t { manual, real_time };

// Makes an operation block until the test releases it.
class SimHold {
 public:
  void release();
  // Blocks until at least `n` callers are waiting (or were released), or `timeout` passed.
  bool wait_reached(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void block();  // called by the simulated device

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t reached_ = 0;
  bool released_ = false;
};

struct SimInputDevice {
  std::string name;
  bool name_fails = false;
  std::optional<StreamConfig> config = StreamConfig{1, 48000, SampleFormat::F32};  // nullopt: the query fails
  std::size_t buffer_frames = 480;
  SimSignal signal = SimSignal::silence();
  SimPacing pacing = SimPacing::manual;
  std::optional<std::string> build_error;  // building the stream fails with this text
  bool build_throws = false;               // building the stream throws (a misbehaving driver)
  bool start_fails = false;
  std::shared_ptr<SimHold> hold_build;  // building the stream blocks until released
};

struct SimOutputDevice {
  std::string name;
  bool name_fails = false;
  std::optional<StreamConfig> config = StreamConfig{1, 44100, SampleFormat::F32};
  std::optional<std::string> open_error;   // opening a stream fails with this text
  std::optional<std::string> write_error;  // writing to an open stream fails with this text
};

// What one output stream was given.
struct SimPlayback {
  std::string device;
  StreamConfig config;
  std::vector<float> samples;
  bool open = true;
};

class SimAudio final : public AudioSystem {
 public:
  SimAudio();
  ~SimAudio() override;

  void add_input(SimInputDevice device);
  void add_output(SimOutputDevice device);
  void set_default_input(std::optional<std::string> name);
  void set_default_output(std::optional<std::string> name);
  void fail_enumeration(bool fail);
  // The device disappears: it is no longer listed, new streams cannot be built on it, and its
  // running streams report an error once and deliver nothing more.
  void remove_device(std::string_view name);

  // Delivers up to `buffers` buffers to every started manual stream of the device, on the calling
  // thread; returns how many buffers were delivered in all.
  std::size_t pump(std::string_view device, std::size_t buffers = 1);
  // Input streams of the device that exist now (built, not yet dropped).
  std::size_t open_input_streams(std::string_view device) const;
  std::vector<SimPlayback> playbacks() const;
  std::size_t open_output_streams() const;

  std::shared_ptr<AudioDevice> default_input_device() override;
  std::shared_ptr<AudioDevice> default_output_device() override;
  base::Result<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override;
  base::Result<std::vector<std::shared_ptr<AudioDevice>>> output_devices() override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace morvane::platform::sim
