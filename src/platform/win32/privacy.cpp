/*
 * Maps the user's stored microphone setting to a consent value; a failed read, a missing value or
 * text other than exactly "Allow" or "Deny" all count as unknown.
 */
#include "platform/win32/privacy.hpp"

#include "base/log.hpp"
#include "platform/win32/registry.hpp"

namespace morvane::platform::win32 {

Consent Win32Privacy::microphone_consent() const {
  auto value = user_string(key_, "Value");
  if (!value) {
    log::debug("morvane_deradez_desktop::audio", "the microphone consent cannot be read: {}", value.error().full());
    return Consent::unknown;
  }
  if (!*value) return Consent::unknown;
  if (**value == "Allow") return Consent::allowed;
  if (**value == "Deny") return Consent::denied;
  return Consent::unknown;
}

}  // namespace morvane::platform::win32
