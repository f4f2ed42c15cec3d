#pragma once
// The user's privacy consent for what this program uses. On Windows the per-user consent of the
// microphone (the "Microphone access" switch of the privacy settings).

namespace morvane::platform {

enum class Consent { allowed, denied, unknown };

class Privacy {
 public:
  virtual ~Privacy() = default;
  // Whether desktop programs may open the microphone; unknown when it cannot be read.
  virtual Consent microphone_consent() const = 0;
};

}  // namespace morvane::platform
