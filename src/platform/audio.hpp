#pragma once
// Audio devices: microphones to capture from and outputs to play cues on.
//
// A device is identified by its display name (which the backend may fail to report). An input
// stream delivers interleaved samples in the device's own format, rate and channel count, from
// the backend's stream thread, one buffer per call and never concurrently with itself. Dropping
// a stream stops delivery and releases its callbacks before the destructor returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace morvane::platform {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// One delivered buffer of interleaved samples. Only the formats a stream can be built with appear.
using InputBuffer = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;
using InputDataCallback = std::function<void(const InputBuffer&)>;
// A stream error with the backend's text; the stream keeps running.
using StreamErrorCallback = std::function<void(std::string_view)>;

class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual base::Status start() = 0;
};

// A playing output. Samples written are interleaved f32 in the stream's config and are played
// after whatever was written before; what is unplayed when the stream is dropped is cut off.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual const StreamConfig& config() const = 0;
  virtual base::Status write(std::span<const float> interleaved) = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual base::Result<std::string> name() const = 0;
  virtual base::Result<StreamConfig> default_input_config() const = 0;
  virtual base::Result<StreamConfig> default_output_config() const = 0;
  // Opens (does not start) an input stream with the backend's default buffer size. Only I16,
  // U16 and F32 can be delivered; other formats fail here.
  virtual base::Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                        InputDataCallback on_data,
                                                                        StreamErrorCallback on_error) = 0;
  // Opens and starts an output stream; only F32 is accepted.
  virtual base::Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                          StreamErrorCallback on_error) = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // nullptr when the system has no default input (output) device.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
  // Every device that offers at least one input (output) configuration, in enumeration order.
  virtual base::Result<std::vector<std::shared_ptr<AudioDevice>>> input_devices() = 0;
  virtual base::Result<std::vector<std::shared_ptr<AudioDevice>>> output_devices() = 0;
};

}  // namespace morvane::platform
