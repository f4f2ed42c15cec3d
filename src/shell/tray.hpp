#pragma once
// The notification-area icon and its menu: bring the main window forward, open the web app's
// desktop settings pages, pause or resume dictation, quit.

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "framework/app.hpp"

namespace morvane::core {
class DictationController;
}

namespace morvane::shell {

inline constexpr std::string_view tray_id = "morvane-dictate-tray";

// Builds the six items, keeps the pause item in the controller's slot (so pausing can rename
// it), then the icon with a menu handler holding the controller.
base::Status build_tray(const framework::AppHandle& app, const std::shared_ptr<core::DictationController>& controller);

// What choosing the item `item_id` does; unknown ids do nothing.
void on_tray_menu_event(const framework::AppHandle& app, const std::shared_ptr<core::DictationController>& controller,
                        std::string_view item_id);

}  // namespace morvane::shell
