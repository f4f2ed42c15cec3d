#pragma once
// The Win32 platform bundle: every backend of this folder behind the platform interfaces.

#include "platform/platform.hpp"

namespace morvane::platform::win32 {

// Fills every member that has a Win32 backend here (the registry stays empty).
Platform make_platform();

}  // namespace morvane::platform::win32
