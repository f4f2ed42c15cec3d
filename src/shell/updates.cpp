#include "shell/updates.hpp"

#include "base/log.hpp"
#include "framework/plugins.hpp"
#include "shell/update_slot.hpp"

namespace morvane::shell {

namespace {

constexpr std::string_view target = log::root_target;

enum class Next { wait, stop };

// One attempt: build, check, install. Every failure is logged and ends the attempt.
Task<Next> attempt(const framework::AppHandle& app) {
  auto* plugin = app.plugin<framework::UpdaterPlugin>();
  auto updater = plugin ? plugin->updater()
                        : base::Result<framework::Updater>(base::fail("the self-update plugin is not installed"));
  if (!updater) {
    log::warn(target, "updater unavailable: {:#}", updater.error());
    co_return Next::wait;
  }
  auto offered = co_await updater->check();
  if (!offered) {
    log::debug(target, "update check failed: {:#}", offered.error());
    co_return Next::wait;
  }
  if (!*offered) co_return Next::wait;
  const framework::Update& update = **offered;
  log::info(target, "update available \u2014 downloading", {{"version", update.version}});

  auto installed = co_await updater->download_and_install(update);
  if (!installed) {
    log::warn(target, "update install failed: {:#}", installed.error());
    co_return Next::wait;
  }
  // The installer has taken over and the process is ending.
  if (*installed == framework::InstallOutcome::exiting) co_return Next::stop;

  log::info(target, "update installed \u2014 awaiting restart", {{"version", update.version}});
  set_update_ready(update.version);
  (void)app.emit(update_ready_event, json::Value(json::Object{{"version", json::Value(update.version)}}));
  co_return Next::wait;
}

}  // namespace

Task<void> check_for_update(framework::AppHandle app, std::shared_ptr<base::Clock> clock) {
  co_await clock->sleep_for(first_update_wait);
  for (;;) {
    // Awaited into a local: GCC 12 emits a trap for this co_await inside an if condition.
    Next next = co_await attempt(app);
    if (next == Next::stop) break;
    co_await clock->sleep_for(update_interval);
  }
}

void spawn_update_task(const framework::AppHandle& app, std::shared_ptr<base::Clock> clock) {
  app.spawn(check_for_update(app, std::move(clock)), "check_for_update");
}

}  // namespace morvane::shell
