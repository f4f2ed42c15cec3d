#pragma once
// Capturing the next key or mouse button as the new dictation hotkey. The capture is armed for
// a limited time, only while one of the program's own windows is in front (a press in another
// application ends it as cancelled and reaches that application untouched), and the result
// arrives as "hotkey://captured".

#include <chrono>
#include <memory>

#include "base/error.hpp"
#include "framework/app.hpp"
#include "platform/platform.hpp"

namespace morvane::core {
class DictationController;
}

namespace morvane::commands {

inline constexpr auto hotkey_capture_timeout = std::chrono::seconds(30);

// Whether the foreground window belongs to this process; true when the desktop cannot tell.
bool own_window_in_front(const platform::Platform& platform);

// Arms the capture for the controller's application (replacing an armed one). Fails only when
// the dictation hotkeys are not installed or no window of the program is in front.
base::Status arm_hotkey_capture(const std::shared_ptr<core::DictationController>& controller,
                                const platform::Platform& platform);

// Disarms it and drops what it kept; logs "hotkey capture cancelled".
void disarm_hotkey_capture(const framework::AppHandle& app);

}  // namespace morvane::commands
