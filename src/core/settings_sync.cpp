#include "core/settings_sync.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "auth/sync.hpp"
#include "auth/web_session.hpp"
#include "base/log.hpp"
#include "core/apply_settings.hpp"
#include "core/controller.hpp"

namespace morvane::core {

namespace {

constexpr std::string_view target = "morvane_deradez_desktop::core";

bool device_local(std::string_view key) {
  return std::find(device_local_keys.begin(), device_local_keys.end(), key) != device_local_keys.end();
}

}  // namespace

json::Value settings_document(const settings::Settings& record) {
  json::Value document = json::Value::object();
  json::Value whole = settings::settings_to_value(record);
  for (auto& [key, value] : whole.as_object()) {
    if (!device_local(key)) document.push(key, std::move(value));
  }
  return document;
}

bool merge_settings_document(json::Value& target_object, const json::Value& document) {
  bool changed = false;
  for (const auto& [key, value] : document.as_object()) {
    if (device_local(key)) continue;
    const json::Value* held = target_object.find(key);
    if (held && *held == value) continue;
    target_object.set(key, value);
    changed = true;
  }
  return changed;
}

Task<void> pull_settings(std::shared_ptr<DictationController> controller) {
  auto& c = *controller;
  auto token = auth::read_access_token(*c.auth);
  if (!token) co_return;

  // Held to the end: a push waiting behind the pull uploads the merged record, never the one
  // from before it.
  auto turn = co_await c.sync.locks->of(auth::settings_kind).lock();
  auto cached = auth::read_settings_cache(c.sync.config_dir, auth::settings_kind);
  auto service = co_await auth::fetch_sync_settings(c.sync, auth::settings_kind, *token);
  token.reset();

  const auth::Versioned<json::Value>* chosen = &cached;
  if (service && auth::service_copy_wins(*service, cached)) {
    auth::write_settings_cache(c.sync.config_dir, auth::settings_kind, *service);
    chosen = &*service;
  }
  if (chosen->items.empty()) co_return;
  // Compared as object values: key order and repeated keys of the text do not count.
  const json::Value document = json::canonical(chosen->items.front());
  if (!document.is_object()) co_return;

  auto snapshot = settings::settings_to_value(c.clone_current_settings());
  if (!merge_settings_document(snapshot, document)) co_return;
  if (!settings::settings_from_value(snapshot)) co_return;

  // The document goes onto the record held at the moment of the store, so that a change stored
  // meanwhile by set_settings survives the pull.
  settings::Settings previous;
  std::optional<settings::Settings> stored;
  {
    std::unique_lock lock(c.settings.lock);
    previous = settings::clone_settings(c.settings.value);
    auto merged = settings::settings_to_value(previous);
    if (merge_settings_document(merged, document)) {
      if (auto record = settings::settings_from_value(merged)) {
        settings::normalize_settings(*record);
        c.settings.value = settings::clone_settings(*record);
        stored = std::move(*record);
      }
    }
  }
  if (!stored) co_return;

  // As set_settings does: the gain of a running capture follows the record at once.
  c.microphone_gain->store(static_cast<float>(stored->mic_gain), std::memory_order_relaxed);
  if (auto saved = settings::save_settings(c.settings_path, *stored); !saved) {
    log::warn(target, "failed saving pulled settings: {:#}", saved.error());
  }
  if (stored->autostart != previous.autostart) apply_autostart(c.app, stored->autostart);
  (void)c.app.emit(settings_changed_event, settings_text_value(*stored));
}

Task<void> upload_settings(std::shared_ptr<DictationController> controller, settings::Settings record) {
  auto& c = *controller;
  auto token = auth::read_access_token(*c.auth);
  auto cached = auth::read_settings_cache(c.sync.config_dir, auth::settings_kind);
  auth::Versioned<json::Value> next{auth::next_version(cached.version), {settings_document(record)}};
  auth::write_settings_cache(c.sync.config_dir, auth::settings_kind, next);
  if (!token) co_return;
  (void)co_await auth::put_sync_settings(c.sync, auth::settings_kind, *token, std::move(next));
}

Task<void> session_check_loop(std::shared_ptr<DictationController> controller) {
  auto& c = *controller;
  auth::SessionCheckContext context{
      .auth = *c.auth,
      .sync = c.sync,
      .clock = *c.shared_clock,
      .emit = [app = c.app](std::string_view event, const json::Value& payload) { (void)app.emit(event, payload); },
      .pull_settings = [controller]() { return pull_settings(controller); },
      .keep_alive = controller,
  };
  // The account cache follows the profile from the start, so the status names the account.
  co_await auth::refresh_account_at_start(*c.auth, context.emit);
  co_await auth::session_check_loop(std::move(context));
}

}  // namespace morvane::core
