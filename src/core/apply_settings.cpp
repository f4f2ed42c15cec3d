/*
 * Puts a whole settings record in force and sets off what follows from it. set_settings reads and
 * normalises the record, swaps it in under the write lock and saves it, then compares it with the
 * previous record to decide on hotkey registration, launch at login and the trigger reset. The
 * reset to idle and the upload are spawned as tasks, so the answer does not wait for their
 * completion. The settings lock is held only for short copies and swaps, not while saving or
 * registering.
 */
#include "core/apply_settings.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "core/controller.hpp"
#include "core/dictation.hpp"
#include "core/hotkeys.hpp"
#include "framework/plugins.hpp"
#include "hotkey/press.hpp"
#include "settings/settings.hpp"

namespace morvane::core {

namespace {

constexpr std::string_view target = "morvane_deradez_desktop::core";

base::Error argument_error(std::string_view reason) {
  return base::Error(
      fmt::format("invalid args `{}` for command `{}`: {}", set_settings_argument, set_settings_command, reason));
}

base::Result<settings::Settings> read_argument(const json::Value& args) {
  // Arguments that are not an object are treated like a missing key. Both answer "invalid args
  // `settings` for command `set_settings`: command set_settings missing required key settings".
  const json::Value* value = args.is_object() ? args.find(set_settings_argument) : nullptr;
  if (!value) {
    return base::fail(argument_error(
        fmt::format("command {} missing required key {}", set_settings_command, set_settings_argument)));
  }
  auto read = settings::settings_from_value(*value);
  if (!read) return base::fail(argument_error(read.error().full()));
  return read;
}

// The application's dictation hotkeys (installed at setup) are where a hotkey text becomes the
// trigger.
base::Status register_hotkey(const DictationController& c, std::string_view text) {
  auto hotkeys = c.app.try_state<DictationHotkeys>();
  if (!hotkeys) return base::fail("the dictation hotkeys are not installed");
  return hotkeys->register_hotkey(text);
}

void save(const DictationController& c, const settings::Settings& s) {
  // A failed save is logged and goes no further: the record stays in force in memory while the
  // call carries on.
  if (auto st = settings::save_settings(c.settings_path, s); !st) {
    log::warn(target, "failed saving settings: {:#}", st.error());
  }
}

}  // namespace

json::Value settings_text_value(const settings::Settings& s) {
  auto value = json::parse(settings::settings_to_json(s));
  base::expect(value.has_value(), "settings text form must parse");
  return std::move(*value);
}

base::Result<json::Value> set_settings(const std::shared_ptr<DictationController>& controller,
                                       const json::Value& args) {
  auto& c = *controller;
  auto read = read_argument(args);
  if (!read) return std::unexpected(std::move(read.error()));
  settings::Settings next = std::move(*read);
  // Comes before the swap, the save and the comparisons, so memory, file and change tests all see
  // the same form.
  settings::normalize_settings(next);

  // Must be taken before the swap, as every change test below compares against it. It takes the
  // read lock itself, so it cannot move inside the block that holds the write lock: a shared_mutex
  // is not recursive.
  const settings::Settings previous = c.clone_current_settings();
  {
    std::unique_lock lock(c.settings.lock);
    c.settings.value = settings::clone_settings(next);
  }

  save(c, next);

  // Relaxed order is enough, since the gain is a lone value and publishes no other data.
  c.microphone_gain->store(static_cast<float>(next.mic_gain), std::memory_order_relaxed);

  const bool hotkey_changed = next.hotkey != previous.hotkey;
  if (hotkey_changed) {
    if (auto st = register_hotkey(c, next.hotkey); !st) {
      log::warn(target, "hotkey re-registration failed: {:#}", st.error());
      (void)register_hotkey(c, previous.hotkey);
      settings::Settings rolled_back;
      {
        std::unique_lock lock(c.settings.lock);
        // Only the hotkey goes back; the other new fields stay. Writing into the record in force,
        // not storing an edited `next`, also keeps a change another call made meanwhile.
        c.settings.value.hotkey = previous.hotkey;
        rolled_back = settings::clone_settings(c.settings.value);
      }
      // The file must not keep a hotkey that was refused: the next start would try only that
      // one and come up without a trigger.
      save(c, rolled_back);
    }
  }

  if (next.autostart != previous.autostart) apply_autostart(c.app, next.autostart);

  // `hotkey_changed` stays true after a refusal, so the press bookkeeping is reset then as well.
  if (hotkey_changed || next.mode != previous.mode || next.live_text != previous.live_text ||
      next.mic_device_id != previous.mic_device_id) {
    hotkey::trigger_reset(c.hotkey_press);
    // A changed hotkey was already registered above, or its predecessor put back; registering
    // `next.hotkey` here after a refusal would try the refused one again.
    if (!hotkey_changed) (void)register_hotkey(c, next.hotkey);
    c.app.spawn(reset_to_idle(controller), "settings_trigger_reset");
  }

  c.app.spawn(push_settings(controller), "push_settings");

  // Read back instead of answering `next`: if F8 was in force and F9 is refused, the caller gets
  // F8.
  return settings_text_value(c.clone_current_settings());
}

void apply_autostart(const framework::AppHandle& app, bool enabled) {
  auto* plugin = app.plugin<framework::AutostartPlugin>();
  if (!plugin) {
    log::warn(target, "autostart update failed: {}", "the launch-at-login plugin is not installed");
    return;
  }
  auto st = enabled ? plugin->enable() : plugin->disable();
  if (!st) log::warn(target, "autostart update failed: {}", st.error());
}

Task<void> push_settings(std::shared_ptr<DictationController> controller) {
  DictationController::SettingsUploader upload;
  {
    // The uploader is copied out so that this plain mutex is released before the coroutine first
    // suspends.
    std::lock_guard lock(controller->settings_uploader.mutex);
    upload = controller->settings_uploader.value;
  }
  if (!upload) co_return;
  // One push at a time, each taking the record when its turn comes: two pushes started close
  // together would otherwise build the same version, and an older record could reach the
  // service after a newer one.
  auto turn = co_await controller->sync.locks->of(auth::settings_kind).lock();
  auto record = controller->clone_current_settings();
  // `turn` lives until the coroutine ends, so the lock covers the whole upload. The record is
  // cloned in a statement of its own because this one moves `controller` away.
  co_await upload(std::move(controller), std::move(record));
}

}  // namespace morvane::core
