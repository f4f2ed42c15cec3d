#pragma once
// The settings that follow the user between machines: every key of the record except the
// device-local ones, kept as the one-element list of the kind "settings" (auth/sync.hpp). The pull
// merges the best document at hand into the live record once per run; every stored change is
// uploaded under the next version. Also the session check loop that runs the pull and the list
// synchronisation for the whole run.

#include <array>
#include <memory>
#include <string_view>

#include "base/asio.hpp"
#include "base/json.hpp"
#include "settings/settings.hpp"

namespace morvane::core {

class DictationController;

inline constexpr std::string_view settings_changed_event = "settings://changed";

// Keys that belong to this computer: never uploaded, never taken from the service.
inline constexpr std::array<std::string_view, 5> device_local_keys = {"hotkey", "micDeviceId", "autostart",
                                                                      "onboardingDone", "overlayPosition"};

// The document a record uploads: its object form without the device-local keys.
json::Value settings_document(const settings::Settings& record);

// Sets every key of `document` that is not device-local and whose value differs into `target`
// (an object under a key is replaced whole; nothing is removed). True when a key changed.
bool merge_settings_document(json::Value& target, const json::Value& document);

// Once per run: takes the service's list when it is newer than the cache (the cache then holds
// it), else the cached one, and merges its document into the record in force. Only a change is
// stored, saved, applied (the microphone gain at once) and sent as "settings://changed". Without
// a token nothing at all happens. Never fails.
Task<void> pull_settings(std::shared_ptr<DictationController> controller);

// The settings uploader installed in the controller: the cache takes `record`'s document under
// the next version, then, when signed in, it is uploaded (a conflict leaves the service's copy in
// the cache and the settings as they are). push_settings runs it under the settings list's lock.
Task<void> upload_settings(std::shared_ptr<DictationController> controller, settings::Settings record);

// The task that setup spawns once: when signed in, the account cache from the profile; then the
// pull, the list synchronisation, and the session check every 300 seconds. Never returns.
Task<void> session_check_loop(std::shared_ptr<DictationController> controller);

}  // namespace morvane::core
