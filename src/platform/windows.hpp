#pragma once
// Windows of the desktop: the foreground window and its focused control, processes behind
// windows, the paste message with a time-out, enumeration of top-level windows, showing and
// hiding, monitors. Window handles are opaque integers; 0 is no window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvane::platform {

enum class WindowHandle : std::uint64_t {};
inline constexpr WindowHandle no_window{};

struct WindowThread {
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
};

// What GetGUIThreadInfo reports of a thread: the control with the keyboard focus and the
// active window (either may be no_window).
struct GuiThreadFocus {
  WindowHandle focus = no_window;
  WindowHandle active = no_window;
};

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  Rect area;          // the full monitor rectangle, physical pixels
  Rect work_area;     // without task bars
  double scale = 1.0; // effective DPI / 96
};

enum class ShowCommand : std::uint8_t {
  hide,              // SW_HIDE
  show_no_activate,  // SW_SHOWNOACTIVATE
  restore,           // SW_RESTORE
};

class Windows {
 public:
  virtual ~Windows() = default;

  virtual std::optional<WindowHandle> foreground_window() const = 0;
  // GetWindowThreadProcessId; nullopt for a window that does not exist.
  virtual std::optional<WindowThread> window_thread(WindowHandle window) const = 0;
  // GetGUIThreadInfo of a thread; nullopt when the call fails.
  virtual std::optional<GuiThreadFocus> gui_thread_focus(std::uint32_t thread_id) const = 0;
  // The window's class name as the system reports it; empty when the call fails.
  virtual std::string class_name(WindowHandle window) const = 0;
  // The window's title (UTF-16 converted, invalid units replaced); empty when untitled.
  virtual std::string title(WindowHandle window) const = 0;
  virtual bool is_visible(WindowHandle window) const = 0;
  virtual bool is_minimized(WindowHandle window) const = 0;
  // Every top-level window in enumeration (z) order.
  virtual std::vector<WindowHandle> top_level_windows() const = 0;

  // The full path of a process's executable (limited query rights); nullopt when the process
  // cannot be opened or queried, the path is empty, or it is not valid Unicode.
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) const = 0;
  virtual std::uint32_t current_process_id() const = 0;

  // SendMessageTimeout(WM_PASTE, 0, 0) with SMTO_ABORTIFHUNG: an error when the window does not
  // exist, is hung, or does not answer within `timeout`.
  virtual base::Status send_paste(WindowHandle window, std::chrono::milliseconds timeout) = 0;
  // PostMessage(WM_PASTE, 0, 0): queued, not waited for.
  virtual base::Status post_paste(WindowHandle window) = 0;

  // ShowWindow: waits for the window's thread. ShowWindowAsync: hands the change over and returns.
  virtual base::Status show(WindowHandle window, ShowCommand command) = 0;
  virtual base::Status show_async(WindowHandle window, ShowCommand command) = 0;
  // SetForegroundWindow; false when the system refused.
  virtual bool set_foreground(WindowHandle window) = 0;

  // The monitor a window intersects most (or the nearest one); nullopt for no such window.
  virtual std::optional<Monitor> monitor_for_window(WindowHandle window) const = 0;
  virtual std::vector<Monitor> monitors() const = 0;
};

}  // namespace morvane::platform
