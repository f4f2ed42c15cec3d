#include "platform/win32/common.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace morvane::platform::win32 {

base::Result<std::wstring> to_wide(std::string_view text) {
  auto u16 = unicode::utf8_to_utf16(text);
  if (!u16) return base::fail(u16.error());
  return std::wstring(u16->begin(), u16->end());
}

std::string from_wide(std::wstring_view text) {
  return unicode::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string system_message(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf ? from_wide(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = fmt::format("system error {}", code);
  return text;
}

base::Error system_error(DWORD code) { return base::Error(system_message(code)); }

base::Error last_error() { return system_error(GetLastError()); }

}  // namespace morvane::platform::win32
