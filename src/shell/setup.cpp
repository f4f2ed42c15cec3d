#include "shell/setup.hpp"

#include <algorithm>

#include "auth/auth.hpp"
#include "commands/commands.hpp"
#include "base/log.hpp"
#include "core/apply_settings.hpp"
#include "core/controller.hpp"
#include "core/events.hpp"
#include "core/hotkeys.hpp"
#include "core/settings_sync.hpp"
#include "manifest/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/deep_links.hpp"
#include "shell/main_window.hpp"
#include "shell/microphone.hpp"
#include "shell/tray.hpp"
#include "shell/updates.hpp"

namespace morvane::shell {

namespace {
constexpr double overlay_bottom_gap = 120;
constexpr double overlay_centre = 0.5;
constexpr std::string_view permissions_event = "permissions://status";

}  // namespace

framework::LogicalPosition overlay_position(const framework::Monitor& monitor) {
  double s = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  double x = monitor.x / s + (monitor.width / s - manifest::overlay_width) * overlay_centre;
  double y = (monitor.y / s + monitor.height / s - manifest::overlay_height) - overlay_bottom_gap;
  return {x, y};
}

void place_overlay_window(const framework::AppHandle& app) {
  auto overlay = core::overlay_window(app);
  if (!overlay) return;
  auto monitor = overlay->current_monitor();
  if (!monitor) return;
  (void)overlay->set_position(overlay_position(*monitor));
}

bool started_hidden(const std::vector<std::string>& args) {
  return std::ranges::find(args, std::string_view("--hidden")) != args.end();
}

base::Status setup_app(const framework::AppHandle& app, const platform::Platform& platform,
                       std::shared_ptr<base::Clock> clock) {
  // Load and register the controller.
  auto controller = core::load_app_state(app, platform, clock);
  if (!controller) return base::fail(std::move(controller).error());
  auto shared = std::move(*controller);
  app.manage(shared);

  // Deep links: the listener, then the schemes for the current user.
  listen_for_deep_links(app);
  register_url_schemes(app, platform.url_schemes.get());

  auto snapshot = shared->clone_current_settings();

  // The main window, its local view and the hosted web app above it.
  auto window = build_main_window(app);
  if (!window) return base::fail(std::move(window).error());
  const base::Url& app_url = platform.env ? web_app_url(app, *platform.env) : web_app_url(app, *shared->platform.env);
  const std::string origin = app_url.origin();
  if (auto st = grant_web_app_bridge(app, origin); !st) return st;
  if (auto st = add_web_app_view(*window, app_url, origin, platform.shell); !st) return st;
  post_microphone_permission(app, origin);

  // The tray; its pause item goes to the controller first, so pausing can rename it.
  if (auto st = build_tray(app, shared); !st) return st;

  // Best effort: the hotkey (a failure is logged) and launch at login (it logs its own).
  core::install_dictation_hotkeys(app, shared);
  core::apply_autostart(app, snapshot.autostart);

  spawn_update_task(app, std::move(clock));
  // Detached for the whole run: the settings pull, the list sync and the session check.
  app.spawn(core::session_check_loop(shared), "session_check_loop");

  place_overlay_window(app);
  auth::emit_auth_status(*shared->auth, [&app](std::string_view event, const json::Value& payload) {
    (void)app.emit(event, payload);
  });
  (void)app.emit(permissions_event, commands::write_permission_status(commands::PermissionStatus{}));
  if (auto overlay = core::overlay_window(app)) (void)overlay->set_ignore_cursor_events(true);

  if (!started_hidden(app.args())) show_main_window(app);
  return {};
}

}  // namespace morvane::shell
