#pragma once
// Audio devices through WASAPI in shared mode: capture endpoints as microphones (the console
// role's default first), render endpoints for the cues. Devices are held by their endpoint id
// and opened again for each use, and every stream owns its audio client on a thread of its own,
// so no COM object crosses threads or outlives its apartment.

#include <memory>

#include "platform/audio.hpp"

namespace morvane::platform::win32 {

class WasapiAudio final : public AudioSystem {
 public:
  std::shared_ptr<AudioDevice> default_input_device() override;
  std::shared_ptr<AudioDevice> default_output_device() override;
  base::Result<std::vector<std::shared_ptr<AudioDevice>>> input_devices() override;
  base::Result<std::vector<std::shared_ptr<AudioDevice>>> output_devices() override;
};

}  // namespace morvane::platform::win32
