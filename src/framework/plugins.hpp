#pragma once
// The framework's plugins. Each holds its configuration and reaches the operating system through
// a platform interface; handlers they call run on the main thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/updater.hpp"
#include "platform/autostart.hpp"
#include "platform/hooks.hpp"
#include "platform/single_instance.hpp"

namespace morvane::framework {

// A second launch of the program hands its command line to the first instance, which runs
// `callback` on the main thread; the second one asks to exit with code 0 before it sets up.
class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;
  SingleInstancePlugin(std::shared_ptr<platform::SingleInstance> platform, Callback callback, std::string cwd);
  std::string_view name() const override { return "single-instance"; }
  base::Status initialize(const AppHandle& app) override;
  // False when this process found an instance running and is ending.
  bool is_first_instance() const { return first_; }

 private:
  std::shared_ptr<platform::SingleInstance> platform_;
  Callback callback_;
  std::string cwd_;
  bool first_ = true;
};

// Launch at login with fixed arguments, under the application's product name.
class AutostartPlugin final : public Plugin {
 public:
  AutostartPlugin(std::shared_ptr<platform::Autostart> platform, std::vector<std::string> args);
  std::string_view name() const override { return "autostart"; }
  base::Status initialize(const AppHandle& app) override;
  base::Status enable();
  base::Status disable();
  base::Result<bool> is_enabled();
  const std::vector<std::string>& launch_args() const { return args_; }

 private:
  std::shared_ptr<platform::Autostart> platform_;
  std::vector<std::string> args_;
  std::string app_name_;
};

// Self-update: takes its endpoints and signature key from the application's configuration and
// the running version from its identity; updater() builds the facility from them.
class UpdaterPlugin final : public Plugin {
 public:
  UpdaterPlugin() = default;
  UpdaterPlugin(std::shared_ptr<platform::Network> net, std::shared_ptr<platform::Shell> shell,
                UpdaterOptions options = {});
  std::string_view name() const override { return "updater"; }
  base::Status initialize(const AppHandle& app) override;
  const UpdaterConfig& config() const { return config_; }
  // A fresh updater; the error says why none can be built (no network given, a bad endpoint or
  // key in the configuration).
  base::Result<Updater> updater() const;

 private:
  std::shared_ptr<platform::Network> net_;
  std::shared_ptr<platform::Shell> shell_;
  UpdaterOptions options_;
  UpdaterConfig config_;
  std::string version_;
  WeakAppHandle app_;
};

// Deep links: takes its URL schemes from the application's configuration.
class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  base::Status initialize(const AppHandle& app) override;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
};

// Global shortcuts: no shortcuts at build time; one handler for every shortcut event, run on
// the main thread. The platform facility (when given) delivers its events through dispatch().
class GlobalShortcutPlugin final : public Plugin {
 public:
  using Handler = std::function<void(const AppHandle&, const platform::Shortcut&, platform::ShortcutState)>;
  GlobalShortcutPlugin(std::shared_ptr<platform::GlobalShortcuts> platform, Handler handler);
  std::string_view name() const override { return "global-shortcut"; }
  base::Status initialize(const AppHandle& app) override;
  // Called by the shortcut facility from any thread.
  void dispatch(const platform::Shortcut& shortcut, platform::ShortcutState state);
  // The facility shortcuts are registered with; null when the desktop has none.
  const std::shared_ptr<platform::GlobalShortcuts>& shortcuts() const { return platform_; }

 private:
  std::shared_ptr<platform::GlobalShortcuts> platform_;
  Handler handler_;
  WeakAppHandle app_;
};

}  // namespace morvane::framework
