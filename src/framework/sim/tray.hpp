#pragma once
// The notification area of the simulated desktop: icons as state; tests act as the user (click
// the icon, choose a menu item) and read what the user would see.

#include <map>
#include <mutex>
#include <optional>

#include "framework/tray.hpp"

namespace morvane::framework {

class SimTray final : public TrayHost {
 public:
  void attach(std::function<void(TrayEvent)> sink) override;
  base::Status create(const TrayDefinition& def) override;
  base::Status remove(std::string_view id) override;

  // ---- the test's side ----
  bool has(std::string_view id) const;
  std::optional<TrayDefinition> icon(std::string_view id) const;
  // The menu's texts as the user would see them now, in order.
  std::vector<std::string> menu_texts(std::string_view id) const;
  // A click on the icon (a left click also opens the menu when the icon says so).
  void click(std::string_view id);
  // The user chooses the item `item_id`; false when the icon or the item does not exist.
  bool choose(std::string_view id, std::string_view item_id);

 private:
  void send(TrayEvent ev);
  mutable std::mutex mu_;
  std::function<void(TrayEvent)> sink_;
  std::map<std::string, TrayDefinition, std::less<>> icons_;
};

}  // namespace morvane::framework
