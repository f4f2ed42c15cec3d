/*
 * Holds helpers shared by the Windows backends: text conversion between UTF-8 and UTF-16, system
 * error messages, and windows that live on their own message thread.
 */
#include "platform/win32/common.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace morvane::platform::win32 {

// Strict, unlike from_wide: text the converter rejects is an error, so callers must check the
// result before using it.
base::Result<std::wstring> to_wide(std::string_view text) {
  auto u16 = unicode::utf8_to_utf16(text);
  if (!u16) return base::fail(u16.error());
  return std::wstring(u16->begin(), u16->end());
}

std::string from_wide(std::wstring_view text) {
  // The cast relies on wchar_t being 16 bits wide, as it is on Windows.
  return unicode::utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::string system_message(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, which is why LocalFree follows. Inserts are ignored because
  // no arguments are supplied for placeholders such as %1.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf ? from_wide(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A code without a message still gives usable text, such as "system error 12345".
  if (text.empty()) text = fmt::format("system error {}", code);
  return text;
}

base::Error system_error(DWORD code) { return base::Error(system_message(code)); }

// Must be called straight after the failing call, before another API call can replace the thread's
// last error.
base::Error last_error() { return system_error(GetLastError()); }

namespace {

// Creates the window on the new thread, because a window's messages go to the queue of the thread
// that created it. The caller waits until creation has succeeded or failed; on success it receives
// a running thread that it has to end and join.
MessageWindowThread start_window_thread(const wchar_t* window_class, std::wstring window_name, void* user,
                                        HWND parent, DWORD ex_style, DWORD style) {
  MessageWindowThread out;
  Handle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HWND created = nullptr;
  DWORD error = ERROR_SUCCESS;
  out.thread = std::thread([&, window_class, window_name = std::move(window_name), user, parent, ex_style, style] {
    HWND w = CreateWindowExW(ex_style, window_class, window_name.c_str(), style, 0, 0, 0, 0, parent, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    // Stored after creation, so a window procedure sees no user pointer during WM_CREATE and must
    // allow for null.
    if (w) SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(user));
    else error = GetLastError();
    created = w;
    // The results are written before this signal. Afterwards the thread must not touch the
    // variables captured by reference, as the waiting function may already have returned.
    SetEvent(ready.get());
    if (!w) return;
    MSG msg;
    // Ends on WM_QUIT, which returns 0, and on an error, which returns -1.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  });
  WaitForSingleObject(ready.get(), INFINITE);
  out.window = created;
  out.error = error;
  // The thread returns by itself when creation fails; joining it here lets the caller drop the
  // result.
  if (!created) out.thread.join();
  return out;
}

}  // namespace

// A message-only window: it is never visible and does not receive broadcast messages.
MessageWindowThread start_message_window(const wchar_t* window_class, std::wstring window_name, void* user) {
  return start_window_thread(window_class, std::move(window_name), user, HWND_MESSAGE, 0, 0);
}

// A top-level window without WS_VISIBLE, so it stays hidden but can receive broadcasts.
MessageWindowThread start_hidden_window(const wchar_t* window_class, std::wstring window_name, void* user) {
  return start_window_thread(window_class, std::move(window_name), user, nullptr, WS_EX_TOOLWINDOW, WS_POPUP);
}

}  // namespace morvane::platform::win32
