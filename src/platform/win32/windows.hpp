/*
 * Declares the user32-backed implementation of the Windows interface, which holds no data members,
 * so each call asks the system afresh.
 */
#pragma once
// Windows of the desktop through user32: foreground, focus, processes, the paste message,
// enumeration, showing and hiding, monitors and their scale.

#include "platform/windows.hpp"

namespace morvane::platform::win32 {

class Win32Windows final : public Windows {
 public:
  std::optional<WindowHandle> foreground_window() const override;
  std::optional<WindowThread> window_thread(WindowHandle window) const override;
  std::optional<GuiThreadFocus> gui_thread_focus(std::uint32_t thread_id) const override;
  std::string class_name(WindowHandle window) const override;
  std::string title(WindowHandle window) const override;
  bool is_visible(WindowHandle window) const override;
  bool is_minimized(WindowHandle window) const override;
  std::vector<WindowHandle> top_level_windows() const override;
  std::optional<std::string> process_image_path(std::uint32_t pid) const override;
  std::uint32_t current_process_id() const override;
  // Blocks until the window has processed the message, the timeout passes or the window is found
  // hung; post_paste returns once the message is queued.
  base::Status send_paste(WindowHandle window, std::chrono::milliseconds timeout) override;
  base::Status post_paste(WindowHandle window) override;
  // Success means the window existed and the request was made, not that its visibility changed.
  // The same holds for show_async.
  base::Status show(WindowHandle window, ShowCommand command) override;
  base::Status show_async(WindowHandle window, ShowCommand command) override;
  bool set_foreground(WindowHandle window) override;
  // Gives nullopt for a handle that no longer names a window.
  std::optional<Monitor> monitor_for_window(WindowHandle window) const override;
  std::vector<Monitor> monitors() const override;
};

}  // namespace morvane::platform::win32
