/*
 * Builds the tray icon with its menu and carries out the chosen items. build_tray labels the pause
 * item from the controller's current state, shares that item through the controller, and registers
 * a handler that passes menu events by item id to on_tray_menu_event; other tray events are
 * ignored.
 */
#include "shell/tray.hpp"

#include <mutex>

#include "core/controller.hpp"
#include "core/dictation.hpp"
#include "shell/main_window.hpp"

namespace morvane::shell {

base::Status build_tray(const framework::AppHandle& app, const std::shared_ptr<core::DictationController>& controller) {
  std::vector<framework::MenuItem> items = {
      framework::MenuItem("open_morvane", "Öppna Morvane"),
      framework::MenuItem("open_dictation", "Diktering"),
      framework::MenuItem("open_journal", "Journalöverföring"),
      framework::MenuItem("open_settings", "Inställningar"),
      framework::MenuItem(std::string(core::pause_item_id),
                          std::string(controller->paused.load() ? core::resume_text : core::pause_text)),
      framework::MenuItem("quit", "Avsluta"),
  };
  {
    std::lock_guard lock(controller->pause_item.mutex);
    // Index 4 is the pause item, so this must follow any change to the order of the list. The copy
    // is taken before the list is moved into the definition below.
    controller->pause_item.value = items[4];
  }
  framework::TrayDefinition def;
  def.id = std::string(tray_id);
  def.tooltip = app.config().product_name.empty() ? std::string("Morvane") : app.config().product_name;
  def.icon = app.context().default_icon;
  def.menu = std::move(items);
  def.menu_on_left_click = true;
  // The handler's own shared pointer keeps the controller alive for as long as the handler exists.
  return app.create_tray(def, [controller](const framework::AppHandle& a, const framework::TrayEvent& event) {
    if (event.kind == framework::TrayEventKind::menu) on_tray_menu_event(a, controller, event.item_id);
  });
}

void on_tray_menu_event(const framework::AppHandle& app, const std::shared_ptr<core::DictationController>& controller,
                        std::string_view item_id) {
  if (item_id == "open_morvane") {
    show_main_window(app);
  } else if (item_id == "open_dictation") {
    open_settings_page(app, 0);
  } else if (item_id == "open_journal") {
    open_settings_page(app, 1);
  } else if (item_id == "open_settings") {
    open_settings_page(app, 2);
  } else if (item_id == core::pause_item_id) {
    app.spawn(core::toggle_pause(controller), "toggle_pause");
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

}  // namespace morvane::shell
