#pragma once
// The notification area through Shell_NotifyIconW. A thread of its own owns a hidden top-level
// window that receives the icons' callbacks and owns their popup menus; the menu is built from
// the items' current texts each time it opens.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "framework/tray.hpp"

namespace morvane::platform::win32 {

class Win32TrayHost final : public framework::TrayHost {
 public:
  Win32TrayHost();
  ~Win32TrayHost() override;
  Win32TrayHost(const Win32TrayHost&) = delete;
  Win32TrayHost& operator=(const Win32TrayHost&) = delete;

  void attach(std::function<void(framework::TrayEvent)> sink) override;
  base::Status create(const framework::TrayDefinition& def) override;
  base::Status remove(std::string_view id) override;

  // The window the icons report to and the identifier (NOTIFYICONDATAW::uID) of one icon: what
  // the shell and a test name an icon by. uID 0: no such icon.
  HWND callback_window() const;
  std::uint32_t icon_uid(std::string_view id) const;
  // The callback message of every icon (NOTIFYICONDATAW::uCallbackMessage).
  static constexpr UINT callback_message = WM_APP + 1;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace morvane::platform::win32
