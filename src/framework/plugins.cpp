/*
 * Connects platform facilities to the application through plugins. Each initialize() copies what
 * it needs from the application's configuration or keeps a weak handle, so it has to run before
 * the plugin's other operations give useful results. Platform callbacks take the same path: lock
 * the weak handle, post to the main thread, lock again there, then call the handler. Holding weak
 * handles keeps these callbacks from extending the application's life.
 */
#include "framework/plugins.hpp"

namespace morvane::framework {

SingleInstancePlugin::SingleInstancePlugin(std::shared_ptr<platform::SingleInstance> platform, Callback callback,
                                           std::string cwd)
    : platform_(std::move(platform)), callback_(std::move(callback)), cwd_(std::move(cwd)) {}

base::Status SingleInstancePlugin::initialize(const AppHandle& app) {
  WeakAppHandle weak = app.downgrade();
  Callback callback = callback_;
  // Captures copies and not `this`, so the callback does not depend on the plugin's lifetime.
  auto on_second = [weak, callback](platform::SecondLaunch launch) {
    auto handle = weak.lock();
    if (!handle || !callback) return;
    handle->run_on_main_thread([weak, callback, launch = std::move(launch)]() mutable {
      // Locked a second time because the application may have gone between posting and running.
      if (auto h = weak.lock()) callback(*h, std::move(launch.args), std::move(launch.cwd));
    });
  };
  // Passes this process's own arguments and directory, the details a running instance needs if
  // this launch turns out to be the second.
  auto first = platform_->acquire(app.config().identifier, platform::SecondLaunch{app.args(), cwd_}, on_second);
  if (!first) return base::fail(std::move(first).error().context("claiming the single-instance slot"));
  first_ = *first;
  // Losing the slot is not an error: the exit is requested and initialisation still reports
  // success, so callers tell the cases apart with is_first_instance().
  if (!first_) app.exit(0);
  return {};
}

AutostartPlugin::AutostartPlugin(std::shared_ptr<platform::Autostart> platform, std::vector<std::string> args)
    : platform_(std::move(platform)), args_(std::move(args)) {}

base::Status AutostartPlugin::initialize(const AppHandle& app) {
  // enable(), disable() and is_enabled() all use this name, so they address the same entry; before
  // initialisation it is empty.
  app_name_ = app.config().product_name;
  return {};
}

base::Status AutostartPlugin::enable() { return platform_->enable(app_name_, args_); }
base::Status AutostartPlugin::disable() { return platform_->disable(app_name_); }
base::Result<bool> AutostartPlugin::is_enabled() { return platform_->is_enabled(app_name_); }

UpdaterPlugin::UpdaterPlugin(std::shared_ptr<platform::Network> net, std::shared_ptr<platform::Shell> shell,
                             UpdaterOptions options)
    : net_(std::move(net)), shell_(std::move(shell)), options_(std::move(options)) {}

base::Status UpdaterPlugin::initialize(const AppHandle& app) {
  config_ = app.config().updater;
  version_ = app.config().version;
  app_ = app.downgrade();
  return {};
}

base::Result<Updater> UpdaterPlugin::updater() const {
  // The updater gets an exit function that does nothing once the application is gone.
  auto exit = [weak = app_](int code) {
    if (auto app = weak.lock()) app->exit(code);
  };
  return Updater::build(config_, version_, Updater::Platform{net_, shell_, exit}, options_);
}

base::Status DeepLinkPlugin::initialize(const AppHandle& app) {
  schemes_ = app.config().deep_link_schemes;
  return {};
}

GlobalShortcutPlugin::GlobalShortcutPlugin(std::shared_ptr<platform::GlobalShortcuts> platform, Handler handler)
    : platform_(std::move(platform)), handler_(std::move(handler)) {}

namespace {
// Shared by the platform's handler and dispatch(). Everything is captured by value because the
// posted task can run after the caller's references have ended.
void post_shortcut(const WeakAppHandle& weak, const GlobalShortcutPlugin::Handler& handler,
                   const platform::Shortcut& shortcut, platform::ShortcutState state) {
  auto app = weak.lock();
  if (!app || !handler) return;
  app->run_on_main_thread([weak, handler, shortcut, state] {
    if (auto a = weak.lock()) handler(*a, shortcut, state);
  });
}
}  // namespace

base::Status GlobalShortcutPlugin::initialize(const AppHandle& app) {
  // Set before the handler is registered, since the handler copies this weak handle.
  app_ = app.downgrade();
  // The facility may outlive the application: it holds only a weak handle, never this plugin.
  if (platform_) {
    platform_->set_handler([weak = app_, handler = handler_](const platform::Shortcut& shortcut,
                                                              platform::ShortcutState state) {
      post_shortcut(weak, handler, shortcut, state);
    });
  }
  return {};
}

void GlobalShortcutPlugin::dispatch(const platform::Shortcut& shortcut, platform::ShortcutState state) {
  post_shortcut(app_, handler_, shortcut, state);
}

}  // namespace morvane::framework
