#pragma once
// UI Automation through its COM client object (CUIAutomation8 where the system has it, else
// CUIAutomation). Each start() joins the calling thread to COM's multithreaded apartment for as
// long as the client or anything obtained through it lives, and every call checks that it is
// made on that thread.

#include <memory>

#include "platform/automation.hpp"

namespace morvane::platform::win32 {

class Win32Automation final : public Automation {
 public:
  base::Result<std::unique_ptr<UiAutomation>> start() override;
};

}  // namespace morvane::platform::win32
