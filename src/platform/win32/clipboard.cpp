#include "platform/win32/clipboard.hpp"

#include <cstring>
#include <optional>
#include <string>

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

namespace {

// Formats whose data is a GDI or metafile handle, or that only the owner can draw: nothing that
// can be copied as bytes. CF_DIB stands in for the bitmap (the system makes one from the other).
bool copyable_format(UINT f) {
  switch (f) {
    case CF_BITMAP:
    case CF_METAFILEPICT:
    case CF_PALETTE:
    case CF_ENHMETAFILE:
    case CF_OWNERDISPLAY:
    case CF_DSPBITMAP:
    case CF_DSPMETAFILEPICT:
    case CF_DSPENHMETAFILE: return false;
    default: return !(f >= CF_GDIOBJFIRST && f <= CF_GDIOBJLAST);
  }
}

std::string format_name(UINT f) {
  if (f >= 0xC000) {
    wchar_t name[256];
    const int n = GetClipboardFormatNameW(f, name, 256);
    if (n > 0) return from_wide(std::wstring_view(name, static_cast<std::size_t>(n)));
  }
  return "#" + std::to_string(f);
}

UINT format_id(const std::string& name) {
  if (name.size() > 1 && name[0] == '#') {
    UINT f = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return 0;
      f = f * 10 + static_cast<UINT>(name[i] - '0');
      if (f > 0xFFFF) return 0;
    }
    return f;
  }
  return registered_format(name);
}

}  // namespace

base::Result<ClipboardSnapshot> Win32Clipboard::snapshot() {
  OpenClipboardScope scope;
  if (auto s = scope.status(); !s) return base::fail(s.error());
  ClipboardSnapshot out;
  SetLastError(ERROR_SUCCESS);
  for (UINT f = EnumClipboardFormats(0); f != 0; f = EnumClipboardFormats(f)) {
    if (!copyable_format(f)) continue;
    HANDLE data = GetClipboardData(f);
    if (!data) continue;  // a delayed rendering that failed: nothing to keep
    const auto* p = static_cast<const std::uint8_t*>(GlobalLock(data));
    if (!p) continue;
    out.items.push_back({format_name(f), std::vector<std::uint8_t>(p, p + GlobalSize(data))});
    GlobalUnlock(data);
    SetLastError(ERROR_SUCCESS);
  }
  if (const DWORD code = GetLastError(); code != ERROR_SUCCESS) return base::fail(system_error(code));
  return out;
}

base::Status Win32Clipboard::restore(const ClipboardSnapshot& snapshot) {
  OpenClipboardScope scope;
  if (auto s = scope.status(); !s) return s;
  if (!EmptyClipboard()) return base::fail(last_error());
  std::optional<base::Error> first;
  for (const auto& item : snapshot.items) {
    const UINT f = format_id(item.format);
    if (f == 0) continue;
    // The system synthesises these from the Unicode text; setting them too could disagree.
    if (f == CF_TEXT || f == CF_OEMTEXT || f == CF_LOCALE) continue;
    if (auto s = put(f, item.data.data(), item.data.size()); !s && !first) first = s.error();
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace morvane::platform::win32
