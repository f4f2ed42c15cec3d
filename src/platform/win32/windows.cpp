/*
 * Answers questions about desktop windows, processes and monitors with one or a few Win32 calls
 * per method, and sends them paste, show and foreground requests. Handles pass through hwnd() and
 * handle() on their way into and out of the system. No state is kept between calls, so an answer
 * can be stale as soon as it is returned: a window may close or change at any moment. Queries
 * report failure as nullopt, an empty string or false, while the paste and show commands return a
 * Status carrying the system error.
 */
#include "platform/win32/windows.hpp"

#include <windows.h>
#include <shellscalingapi.h>

#include "base/unicode.hpp"
#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

namespace {

HWND hwnd(WindowHandle w) { return to_hwnd(static_cast<std::uint64_t>(w)); }
WindowHandle handle(HWND h) { return WindowHandle{from_hwnd(h)}; }

// SW_RESTORE also activates the window; the other two flags leave activation to the system or the
// current window. The final return covers a value outside the enumerators.
int show_flag(ShowCommand c) {
  switch (c) {
    case ShowCommand::hide: return SW_HIDE;
    case ShowCommand::show_no_activate: return SW_SHOWNOACTIVATE;
    case ShowCommand::restore: return SW_RESTORE;
  }
  return SW_SHOWNOACTIVATE;
}

// Turns edges into origin and size: left 1920 and right 3840 give x 1920, width 1920. Left and top
// can be negative for monitors placed left of or above the primary one.
Rect rect_of(const RECT& r) { return {r.left, r.top, r.right - r.left, r.bottom - r.top}; }

Monitor describe(HMONITOR m) {
  Monitor out;
  MONITORINFO info{};
  // GetMonitorInfoW rejects the structure unless its size is set first.
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(m, &info)) {
    out.area = rect_of(info.rcMonitor);
    out.work_area = rect_of(info.rcWork);
  }
  UINT dpi_x = 0, dpi_y = 0;
  // 96 DPI is scale 1.0, so 144 gives 1.5. If the query fails, the scale keeps Monitor's default.
  if (SUCCEEDED(GetDpiForMonitor(m, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x > 0) out.scale = dpi_x / 96.0;
  return out;
}

base::Status no_such_window() { return base::fail(system_error(ERROR_INVALID_WINDOW_HANDLE)); }

}  // namespace

std::optional<WindowHandle> Win32Windows::foreground_window() const {
  HWND h = GetForegroundWindow();
  // There can briefly be no foreground window, for instance while activation moves between
  // windows.
  if (!h) return std::nullopt;
  return handle(h);
}

std::optional<WindowThread> Win32Windows::window_thread(WindowHandle window) const {
  DWORD pid = 0;
  const DWORD tid = GetWindowThreadProcessId(hwnd(window), &pid);
  if (tid == 0) return std::nullopt;
  return WindowThread{tid, pid};
}

std::optional<GuiThreadFocus> Win32Windows::gui_thread_focus(std::uint32_t thread_id) const {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(thread_id, &info)) return std::nullopt;
  // A thread may have no focused or active window, so a returned value doesn't promise that either
  // handle refers to one.
  return GuiThreadFocus{handle(info.hwndFocus), handle(info.hwndActive)};
}

std::string Win32Windows::class_name(WindowHandle window) const {
  wchar_t buf[256];
  const int n = GetClassNameW(hwnd(window), buf, 256);
  if (n <= 0) return {};
  return from_wide(std::wstring_view(buf, static_cast<std::size_t>(n)));
}

std::string Win32Windows::title(WindowHandle window) const {
  const int len = GetWindowTextLengthW(hwnd(window));
  if (len <= 0) return {};
  // One extra character for the terminator. The reported length can exceed the real one, so the
  // string is cut to the count actually copied.
  std::wstring buf(static_cast<std::size_t>(len) + 1, L'\0');
  const int n = GetWindowTextW(hwnd(window), buf.data(), len + 1);
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return from_wide(buf);
}

bool Win32Windows::is_visible(WindowHandle window) const { return IsWindowVisible(hwnd(window)) != 0; }

bool Win32Windows::is_minimized(WindowHandle window) const { return IsIconic(hwnd(window)) != 0; }

std::vector<WindowHandle> Win32Windows::top_level_windows() const {
  std::vector<WindowHandle> out;
  // EnumWindows finishes before it returns, so passing the address of the local vector through
  // LPARAM is valid. Returning TRUE keeps the enumeration going.
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<WindowHandle>*>(p)->push_back(handle(h));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

std::optional<std::string> Win32Windows::process_image_path(std::uint32_t pid) const {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  std::wstring buf(1024, L'\0');
  for (;;) {
    // In: the buffer's capacity; out: the path's length without terminator. It must be set anew
    // each round. The buffer doubles from 1024 up to 32768, and a failure at that size ends the
    // search.
    DWORD size = static_cast<DWORD>(buf.size());
    if (QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size)) {
      buf.resize(size);
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  if (buf.empty()) return std::nullopt;
  auto path = unicode::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), buf.size()));
  if (!path) return std::nullopt;
  return *path;
}

std::uint32_t Win32Windows::current_process_id() const { return GetCurrentProcessId(); }

base::Status Win32Windows::send_paste(WindowHandle window, std::chrono::milliseconds timeout) {
  if (!IsWindow(hwnd(window))) return no_such_window();
  DWORD_PTR result = 0;
  // Cleared so that a zero code after a failure means this call set none, rather than showing an
  // older error.
  SetLastError(ERROR_SUCCESS);
  // A negative timeout becomes 0; cast directly, -1 would wait about 49 days.
  const auto ms = static_cast<UINT>(timeout.count() < 0 ? 0 : timeout.count());
  if (SendMessageTimeoutW(hwnd(window), WM_PASTE, 0, 0, SMTO_ABORTIFHUNG, ms, &result)) return {};
  DWORD code = GetLastError();
  // A hung window makes the call fail at once without an error code; say what happened.
  if (code == ERROR_SUCCESS) code = IsHungAppWindow(hwnd(window)) ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE;
  return base::fail(system_error(code));
}

// Success means only that the message was queued, unlike send_paste, which waits for the window to
// process it.
base::Status Win32Windows::post_paste(WindowHandle window) {
  if (!PostMessageW(hwnd(window), WM_PASTE, 0, 0)) return base::fail(last_error());
  return {};
}

base::Status Win32Windows::show(WindowHandle window, ShowCommand command) {
  if (!IsWindow(hwnd(window))) return no_such_window();
  // The return value is the previous visibility, not success.
  ShowWindow(hwnd(window), show_flag(command));
  return {};
}

// Doesn't wait for the window's thread, so a hung window can't block the caller, and the new state
// may not be visible yet on return.
base::Status Win32Windows::show_async(WindowHandle window, ShowCommand command) {
  if (!IsWindow(hwnd(window))) return no_such_window();
  ShowWindowAsync(hwnd(window), show_flag(command));
  return {};
}

// False when Windows refuses the change, as its foreground rules often do for background
// processes.
bool Win32Windows::set_foreground(WindowHandle window) { return SetForegroundWindow(hwnd(window)) != 0; }

std::optional<Monitor> Win32Windows::monitor_for_window(WindowHandle window) const {
  if (!IsWindow(hwnd(window))) return std::nullopt;
  // A window lying outside every monitor still gets the nearest one.
  HMONITOR m = MonitorFromWindow(hwnd(window), MONITOR_DEFAULTTONEAREST);
  if (!m) return std::nullopt;
  return describe(m);
}

std::vector<Monitor> Win32Windows::monitors() const {
  std::vector<Monitor> out;
  // With no device context and no clipping rectangle, the whole virtual desktop is enumerated.
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR m, HDC, LPRECT, LPARAM p) -> BOOL {
        reinterpret_cast<std::vector<Monitor>*>(p)->push_back(describe(m));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

}  // namespace morvane::platform::win32
