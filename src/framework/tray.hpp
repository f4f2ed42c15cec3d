#pragma once
// The notification-area icon: its definition (identifier, tooltip, icon, menu of items whose texts
// may change while it exists) and the desktop facility that shows it. The facility reads each
// item's current text whenever it shows the menu, so a changed text needs no rebuild. Clicks and
// menu choices come back through the sink, which posts them to the framework's loop.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "framework/context.hpp"
#include "framework/menu.hpp"

namespace morvane::framework {

struct TrayDefinition {
  std::string id;
  std::string tooltip;
  Image icon;
  std::vector<MenuItem> menu;     // in order, no separators or submenus
  bool menu_on_left_click = true;  // a left click opens the menu as a right click does
};

enum class TrayEventKind { click, double_click, menu };
struct TrayEvent {
  std::string tray_id;
  TrayEventKind kind = TrayEventKind::click;
  std::string item_id;  // the chosen item, for menu events
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Called once by the framework before any icon is created.
  virtual void attach(std::function<void(TrayEvent)> sink) = 0;
  virtual base::Status create(const TrayDefinition& def) = 0;
  virtual base::Status remove(std::string_view id) = 0;
};

}  // namespace morvane::framework
