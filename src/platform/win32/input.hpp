#pragma once
// Key synthesis with SendInput; every event carries synthetic_input_marker in dwExtraInfo.

#include "platform/input.hpp"

namespace morvane::platform::win32 {

class Win32Input final : public Input {
 public:
  base::Status send_keys(std::span<const KeyEvent> events) override;
  std::optional<Key> key_for_char(char32_t c) const override;
};

}  // namespace morvane::platform::win32
