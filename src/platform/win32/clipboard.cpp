#include "platform/win32/clipboard.hpp"

#include <cstring>

#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

namespace {

// Open for the length of one operation. Another program may hold the clipboard for a moment
// (clipboard managers read every change), so opening is retried briefly.
class OpenClipboardScope {
 public:
  OpenClipboardScope() {
    for (int i = 0; i < Win32Clipboard::open_attempts; ++i) {
      if (OpenClipboard(nullptr)) {
        open_ = true;
        return;
      }
      error_ = GetLastError();
      Sleep(Win32Clipboard::retry_pause_ms);
    }
  }
  ~OpenClipboardScope() {
    if (open_) CloseClipboard();
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
  base::Status status() const {
    if (open_) return {};
    return base::fail(system_error(error_));
  }

 private:
  bool open_ = false;
  DWORD error_ = 0;
};

UINT registered_format(std::string_view name) {
  auto wide = to_wide(name);
  return wide ? RegisterClipboardFormatW(wide->c_str()) : 0;
}

// A global memory block holding `size` bytes copied from `data`; the clipboard owns it once set.
HGLOBAL global_copy(const void* data, std::size_t size) {
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!mem) return nullptr;
  void* p = GlobalLock(mem);
  if (!p) {
    GlobalFree(mem);
    return nullptr;
  }
  std::memcpy(p, data, size);
  GlobalUnlock(mem);
  return mem;
}

base::Status put(UINT format, const void* data, std::size_t size) {
  HGLOBAL mem = global_copy(data, size);
  if (!mem) return base::fail(last_error());
  if (!SetClipboardData(format, mem)) {
    const DWORD code = GetLastError();
    GlobalFree(mem);
    return base::fail(system_error(code));
  }
  return {};
}

}  // namespace

base::Result<std::string> Win32Clipboard::text() {
  OpenClipboardScope scope;
  if (auto s = scope.status(); !s) return base::fail(s.error());
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return base::fail("the clipboard holds no text");
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  if (!data) return base::fail(last_error());
  const auto* p = static_cast<const wchar_t*>(GlobalLock(data));
  if (!p) return base::fail(last_error());
  // The block may be larger than the text; it ends at the first terminator inside the block.
  const std::size_t units = GlobalSize(data) / sizeof(wchar_t);
  std::size_t n = 0;
  while (n < units && p[n] != L'\0') ++n;
  std::string out = from_wide(std::wstring_view(p, n));
  GlobalUnlock(data);
  return out;
}

base::Status Win32Clipboard::set_text(std::string_view text, ClipboardExclusions exclusions) {
  auto wide = to_wide(text);
  if (!wide) return base::fail(wide.error());
  OpenClipboardScope scope;
  if (auto s = scope.status(); !s) return s;
  if (!EmptyClipboard()) return base::fail(last_error());
  if (auto s = put(CF_UNICODETEXT, wide->c_str(), (wide->size() + 1) * sizeof(wchar_t)); !s) return s;
  const DWORD zero = 0;
  if (exclusions.history) {
    if (auto s = put(registered_format(clipboard_history_format), &zero, sizeof zero); !s) return s;
  }
  if (exclusions.cloud) {
    if (auto s = put(registered_format(cloud_clipboard_format), &zero, sizeof zero); !s) return s;
  }
  return {};
}

base::Status Win32Clipboard::clear() {
  OpenClipboardScope scope;
  if (auto s = scope.status(); !s) return s;
  if (!EmptyClipboard()) return base::fail(last_error());
  return {};
}

base::Result<std::vector<ClipboardFormat>> Win32Clipboard::formats() {
  OpenClipboardScope scope;
  if (auto s = scope.status(); !s) return base::fail(s.error());
  bool text = false, image = false, other = false;
  SetLastError(ERROR_SUCCESS);
  for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
    switch (f) {
      case CF_UNICODETEXT:
      case CF_TEXT:
      case CF_OEMTEXT: text = true; break;
      case CF_BITMAP:
      case CF_DIB:
      case CF_DIBV5: image = true; break;
      case CF_LOCALE: break;  // added by the system beside any text
      default: other = true; break;
    }
  }
  if (const DWORD code = GetLastError(); code != ERROR_SUCCESS) return base::fail(system_error(code));
  std::vector<ClipboardFormat> out;
  if (text) out.push_back(ClipboardFormat::text);
  if (image) out.push_back(ClipboardFormat::image);
  if (other) out.push_back(ClipboardFormat::other);
  return out;
}

}  // namespace morvane::platform::win32
