/*
 * Builds the application's dictation hotkeys from the controller's platform parts and passes
 * registrations and shortcut events on to them. Registering and shortcut handling first turn the
 * weak controller reference into a strong one, so a controller that is still there stays alive for
 * the call. Shortcut events that arrive before installation find nothing in the registry and are
 * dropped.
 */
#include "core/hotkeys.hpp"

#include "base/log.hpp"
#include "core/controller.hpp"
#include "injection/guard.hpp"

namespace morvane::core {

namespace {

hotkey::RawListener::Options listener_options(const std::shared_ptr<DictationController>& c) {
  // Held weakly, so the callback does not keep the clock alive; once the clock is gone, input
  // counts as not synthetic.
  std::weak_ptr<base::Clock> clock = c->shared_clock;
  return hotkey::RawListener::Options{
      .hooks = c->platform.hooks,
      .synthetic_input_active =
          [clock] {
            auto k = clock.lock();
            return k && injection::synthetic_input_active(k->now());
          },
      .debug_log = c->debug_log,
  };
}

}  // namespace

DictationHotkeys::DictationHotkeys(const std::shared_ptr<DictationController>& controller)
    : controller_(controller),
      listener_(listener_options(controller)),
      registration_(listener_, controller->platform.shortcuts) {}

DictationHotkeys::~DictationHotkeys() { listener_.configure_raw_listener(nullptr, std::nullopt); }

base::Status DictationHotkeys::register_hotkey(std::string_view text) {
  auto c = controller_.lock();
  if (!c) return base::fail("the dictation controller is gone");
  return registration_.register_hotkey(c, text);
}

void DictationHotkeys::on_global_shortcut(const platform::Shortcut& shortcut, platform::ShortcutState state) {
  registration_.on_global_shortcut(controller_.lock(), shortcut, state);
}

std::shared_ptr<DictationHotkeys> install_dictation_hotkeys(const framework::AppHandle& app,
                                                            const std::shared_ptr<DictationController>& controller) {
  auto hotkeys = std::make_shared<DictationHotkeys>(controller);
  // When the registry already holds hotkeys, those are returned as they are, without registering
  // again, and the set built here is dropped.
  if (!app.manage(hotkeys)) return app.try_state<DictationHotkeys>();
  std::string text;
  {
    // The text is copied so that the settings lock is released before the registration runs.
    std::shared_lock lock(controller->settings.lock);
    text = controller->settings.value.hotkey;
  }
  if (auto r = hotkeys->register_hotkey(text); !r) {
    log::warn(log::root_target, "initial hotkey registration failed: {:#}", r.error());
  }
  return hotkeys;
}

void on_global_shortcut(const framework::AppHandle& app, const platform::Shortcut& shortcut,
                        platform::ShortcutState state) {
  if (auto hotkeys = app.try_state<DictationHotkeys>()) hotkeys->on_global_shortcut(shortcut, state);
}

}  // namespace morvane::core
