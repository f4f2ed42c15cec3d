/*
 * Builds the state shared by a run and reads the settings it starts with. load_app_state finds the
 * configuration folder first, because the settings path, account state, sync client and injection
 * profiles all derive from it. It then passes the finished parts to the constructor and fills the
 * remaining fields before handing out the pointer. A missing folder is returned as an error,
 * whereas unusable settings text gives defaults.
 */
#include "core/controller.hpp"

#include "core/dictation.hpp"
#include "core/settings_sync.hpp"

#include "base/fs.hpp"
#include "base/panic.hpp"
#include "injection/profiles.hpp"
#include "platform/env.hpp"
#include "settings/config_dir.hpp"

namespace morvane::core {

DictationController::DictationController(framework::AppHandle app_handle, std::filesystem::path path,
                                         std::unique_ptr<auth::AuthState> auth_state, SyncClient sync_client,
                                         std::shared_ptr<injection::InjectionState> injection_state,
                                         audio::GainCell gain, settings::Settings loaded)
    : app(std::move(app_handle)),
      settings_path(std::move(path)),
      auth(std::move(auth_state)),
      sync(std::move(sync_client)),
      injection(std::move(injection_state)),
      microphone_gain(std::move(gain)) {
  // No lock is needed here, as no other thread can reach the object during construction.
  settings.value = std::move(loaded);
}

settings::Settings DictationController::clone_current_settings() const {
  // The lock is held until the returned copy is built. A caller must not already hold
  // `settings.lock`, since a shared_mutex cannot be taken twice by one thread.
  std::shared_lock lock(settings.lock);
  return settings::clone_settings(settings.value);
}

settings::Settings load_settings_text(const base::Result<std::string>& text) {
  std::optional<settings::Settings> parsed;
  if (text) {
    if (auto s = settings::parse_settings(*text)) parsed = std::move(*s);
  }
  // A read error and a parse error both arrive here as an empty `parsed`. Parsing "{}" leaves the
  // choice of defaults to the parser, so they are not repeated here.
  if (!parsed) {
    // A missing, unreadable or broken file gives the defaults, silently; the file stays as it is.
    auto defaults = settings::parse_settings("{}");
    base::expect(defaults.has_value(), "empty settings object must deserialize");
    parsed = std::move(*defaults);
  }
  settings::normalize_settings(*parsed);
  // `*parsed` is an lvalue, so without the move the return would ask for a copy.
  return std::move(*parsed);
}

namespace {

std::string account_base_url(const platform::Platform& platform) {
  std::optional<std::string> value;
  // With no environment facility the optional stays empty, and choose_account_base_url settles
  // what that means.
  if (platform.env) value = platform.env->get(auth::account_url_variable);
  return auth::choose_account_base_url(value);
}

}  // namespace

base::Result<std::shared_ptr<DictationController>> load_app_state(framework::AppHandle app,
                                                                  const platform::Platform& platform,
                                                                  std::shared_ptr<base::Clock> clock) {
  // The shell is dereferenced on the next line, so its absence is a broken precondition and not an
  // error to return.
  base::expect(platform.shell != nullptr, "the controller needs the shell facility");
  auto config_dir = settings::app_config_dir(*platform.shell);
  if (!config_dir) return base::fail(std::move(config_dir).error());
  auto settings_path = *config_dir / "settings.json";

  settings::Settings loaded = load_settings_text(fs::read_file(settings_path));

  auto auth_state = auth::make_auth_state(account_base_url(platform), *config_dir,
                                          auth::AuthPlatform{platform.credentials, platform.protect, platform.net},
                                          auth::account_request_timeout, clock);
  base::expect(auth_state != nullptr, "building the account HTTP client must succeed");

  SyncClient sync = auth::make_sync_client(*config_dir, account_base_url(platform), platform.net, clock);

  auto profiles = injection::build_injection_profiles(*config_dir);
  auto injection_state = injection::register_injectors(std::move(profiles), injection::injection_platform(platform, clock));

  // Has to be read before `loaded` is moved into the controller below. The cell is shared and
  // atomic, so set_settings can later change the gain in place.
  auto gain = std::make_shared<std::atomic<float>>(static_cast<float>(loaded.mic_gain));

  // Owned by a shared_ptr from the start, which shared_from_this relies on.
  auto controller = std::make_shared<DictationController>(
      std::move(app), std::move(settings_path), std::move(auth_state), std::move(sync), std::move(injection_state),
      std::move(gain), std::move(loaded));
  // These fields have no lock of their own, so they are set before the pointer is returned and can
  // be shared.
  controller->platform = platform;
  controller->shared_clock = clock;
  // The shell was checked above, so in practice a missing environment is what leaves the log null.
  if (platform.env && platform.shell) controller->debug_log = std::make_shared<hotkey::DebugLog>(platform.env, platform.shell, clock);
  controller->builtin_gateway_url = std::string(builtin_gateway_url);
  {
    std::lock_guard lock(controller->settings_uploader.mutex);
    controller->settings_uploader.value = upload_settings;
  }
  return controller;
}

}  // namespace morvane::core
