/*
 * Runs record-system work with the controller's settings, platform and clock. Settings are copied
 * under the shared lock, which is released before the transfer or learning session starts.
 * Learning reports back through callbacks that drive the overlay.
 */
#include "journal/journal.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/controller.hpp"
#include "core/events.hpp"

namespace morvane::journal {

ehr::TransferResult transfer_note(const ControllerRef& core, std::string_view target,
                                  const ehr::TransferPayload& payload) {
  settings::EhrSystemSettings system;
  {
    // The inner block ends the lock before the transfer, so settings writers need not wait for it.
    std::shared_lock lock(core->settings.lock);
    const auto& systems = core->settings.value.ehr.systems;
    if (auto it = systems.find(std::string(target)); it != systems.end()) system = it->second;
  }
  return ehr::transfer_note({core->injection, core->platform}, system, target, payload);
}

ehr::LearnEnv learn_env(const ControllerRef& core) {
  // The callbacks hold the controller weakly, so storing them does not keep it alive; once it has
  // gone they do nothing.
  std::weak_ptr<core::DictationController> weak = core;
  return {.platform = core->platform,
          .clock = core->shared_clock,
          .published =
              [weak](const ehr::LearnStatus& status) {
                auto c = weak.lock();
                if (!c) return;
                (void)c->app.emit(ehr::learn_event, ehr::write_learn_status(status));
                c->learn_overlay.store(status.active);
                // Showing is unconditional; hiding is skipped while a dictation is active.
                if (status.active || !c->active.load()) core::set_overlay_visible(*c, status.active);
              },
          .slot_emptied =
              [weak] {
                auto c = weak.lock();
                if (!c) return;
                c->learn_overlay.store(false);
                if (!c->active.load()) core::set_overlay_visible(*c, false);
              },
          .start_thread = {}};
}

base::Status ehr_learn_start(const ControllerRef& core, std::string ehr) {
  std::vector<std::string> headings;
  {
    std::shared_lock lock(core->settings.lock);
    headings = core->settings.value.ehr.learn_headings;
  }
  return ehr::ehr_learn_start(learn_env(core), std::move(ehr), std::move(headings));
}

}  // namespace morvane::journal
