#pragma once
// The per-user privacy consent of the microphone: the "Value" of the consent store's microphone
// key under the current user ("Allow" or "Deny").

#include <string>
#include <string_view>

#include "platform/privacy.hpp"

namespace morvane::platform::win32 {

inline constexpr std::string_view microphone_consent_key =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";

class Win32Privacy final : public Privacy {
 public:
  // `key`: the key under HKEY_CURRENT_USER that holds the consent.
  explicit Win32Privacy(std::string key = std::string(microphone_consent_key)) : key_(std::move(key)) {}
  // allowed for "Allow", denied for "Deny"; unknown when the value is missing, unreadable or
  // something else.
  Consent microphone_consent() const override;

 private:
  std::string key_;
};

}  // namespace morvane::platform::win32
