#include "shell/setup.hpp"

#include "core/controller.hpp"
#include "core/hotkeys.hpp"
#include "core/settings_sync.hpp"
#include "shell/updates.hpp"

namespace morvane::shell {

base::Status setup_app(const framework::AppHandle& app, const platform::Platform& platform,
                       std::shared_ptr<base::Clock> clock) {
  auto controller = core::load_app_state(app, platform, clock);
  if (!controller) return base::fail(std::move(controller).error());
  auto shared = std::move(*controller);
  app.manage(shared);
  // The dictation hotkey: its failure is logged and start-up goes on.
  core::install_dictation_hotkeys(app, shared);
  spawn_update_task(app, std::move(clock));
  // Detached for the whole run: the settings pull, the list sync and the session check.
  app.spawn(core::session_check_loop(shared), "session_check_loop");
  return {};
}

}  // namespace morvane::shell
