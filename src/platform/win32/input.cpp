/*
 * Sends key events to the system as one marked batch and finds the key that types a character in
 * the calling thread's keyboard layout.
 */
#include "platform/win32/input.hpp"

#include <vector>

#include <fmt/format.h>

#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

base::Status Win32Input::send_keys(std::span<const KeyEvent> events) {
  if (events.empty()) return {};
  std::vector<INPUT> batch(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    INPUT& in = batch[i];
    in.type = INPUT_KEYBOARD;
    // A Unicode event carries its character in the scan field and needs a virtual key of 0.
    in.ki.wVk = events[i].is_unicode() ? 0 : events[i].vk;
    in.ki.wScan = events[i].scan;
    in.ki.dwFlags = events[i].flags;
    in.ki.time = 0;
    in.ki.dwExtraInfo = static_cast<ULONG_PTR>(synthetic_input_marker);
  }
  // Clears any stale code, so zero afterwards means SendInput gave none. Events already delivered
  // are not taken back when only part was sent.
  SetLastError(ERROR_SUCCESS);
  const UINT sent = SendInput(static_cast<UINT>(batch.size()), batch.data(), sizeof(INPUT));
  if (sent == batch.size()) return {};
  const DWORD code = GetLastError();
  // Blocked by a higher-integrity foreground window (UIPI) leaves no error code at all.
  if (code == ERROR_SUCCESS) {
    return base::failf("SendInput delivered {} of {} events (blocked by the foreground application)", sent,
                       batch.size());
  }
  return base::fail(system_error(code));
}

std::optional<Key> Win32Input::key_for_char(char32_t c) const {
  // The lookup takes one UTF-16 unit, so U+1F600 and lone surrogates have no key.
  if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  const SHORT r = VkKeyScanExW(static_cast<wchar_t>(c), GetKeyboardLayout(0));
  if (r == -1) return std::nullopt;
  // The high byte holds the shift state and is dropped: on a US layout 'A' gives 0x0141 and so key
  // 0x41, the same as 'a'.
  const auto vk = static_cast<std::uint16_t>(r & 0xFF);
  const auto scan = static_cast<std::uint16_t>(MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, GetKeyboardLayout(0)));
  return Key{vk, scan};
}

}  // namespace morvane::platform::win32
