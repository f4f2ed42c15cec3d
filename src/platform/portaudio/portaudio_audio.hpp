#pragma once
// The audio devices of a real machine, through PortAudio. PortAudio converts sample formats
// itself, so every stream here is 32-bit float.

#include <memory>

#include "platform/audio.hpp"

namespace morvane::platform::portaudio {

class PortAudioSystem final : public AudioSystem {
 public:
  // Initialises the library (it stays initialised while any system, device or stream lives).
  static base::Result<std::shared_ptr<PortAudioSystem>> create();

  std::shared_ptr<AudioDevice> default_input_device() override;
  std::shared_ptr<AudioDevice> default_output_device() override;
  base::Result<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override;
  base::Result<std::vector<std::shared_ptr<AudioDevice>>> output_devices() override;

  struct Library;
  explicit PortAudioSystem(std::shared_ptr<Library> lib) : lib_(std::move(lib)) {}

 private:
  std::shared_ptr<Library> lib_;
};

}  // namespace morvane::platform::portaudio
