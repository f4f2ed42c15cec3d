#pragma once
// The simulated privacy settings: the microphone consent, allowed until a test switches it.

#include <atomic>

#include "platform/privacy.hpp"

namespace morvane::platform::sim {

class SimPrivacy final : public Privacy {
 public:
  Consent microphone_consent() const override { return microphone_.load(); }
  void set_microphone_consent(Consent consent) { microphone_.store(consent); }

 private:
  std::atomic<Consent> microphone_{Consent::allowed};
};

}  // namespace morvane::platform::sim
