#pragma once
// What every Win32 backend shares: UTF-8 / UTF-16 at the API boundary, errors carrying the
// system's own text, and owning wrappers of handles.

#include <windows.h>

#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace morvane::platform::win32 {

// UTF-8 to the system's UTF-16; an error for text that is not valid UTF-8.
base::Result<std::wstring> to_wide(std::string_view text);
// The system's UTF-16 to UTF-8, unpaired surrogates replaced.
std::string from_wide(std::wstring_view text);

// The system's message for an error code (FormatMessageW), without the trailing line break.
std::string system_message(DWORD code);
// An error whose message is the system's text for `code` (what callers show the user).
base::Error system_error(DWORD code);
// The same for GetLastError().
base::Error last_error();

// A kernel handle closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A message-only window of a registered class owned by a thread of its own, which pumps its
// messages until the window is destroyed (WM_QUIT). `user` goes into GWLP_USERDATA before any
// message is pumped. Returns once the window exists; `window` is null (and `error` set) when it
// could not be created, in which case the thread has already ended.
struct MessageWindowThread {
  std::thread thread;
  HWND window = nullptr;
  DWORD error = ERROR_SUCCESS;
};
MessageWindowThread start_message_window(const wchar_t* window_class, std::wstring window_name, void* user);
// The same with a hidden top-level window that is never shown: one that can own a popup menu,
// come to the foreground while it is open, and hear broadcasts a message-only window misses
// ("TaskbarCreated").
MessageWindowThread start_hidden_window(const wchar_t* window_class, std::wstring window_name, void* user);

inline HWND to_hwnd(std::uint64_t value) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value)); }
inline std::uint64_t from_hwnd(HWND h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); }

}  // namespace morvane::platform::win32
