#pragma once
// Putting a settings record from the front end in force: it replaces the record as a whole, is
// saved, and the changes that cannot wait for the next dictation (the hotkey, launch at login,
// the microphone gain, and the press bookkeeping when the trigger's meaning changed) are
// applied at once. Also the launch-at-login switch, shared with start-up and the settings pull.

#include <memory>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "settings/settings.hpp"

namespace morvane::core {

class DictationController;

inline constexpr std::string_view set_settings_command = "set_settings";
inline constexpr std::string_view set_settings_argument = "settings";

// The command: `args` is the call's argument object, whose "settings" member is a whole record.
// Answers the record in force when it ends, in its JSON text form (members in declared order).
// Fails only when the argument cannot be read, with the framework's argument error; then nothing
// is changed, saved, logged or started.
base::Result<json::Value> set_settings(const std::shared_ptr<DictationController>& controller,
                                       const json::Value& args);

// A record in its JSON text form (declared member order) as a value: what get_settings and
// set_settings answer and what "settings://changed" carries.
json::Value settings_text_value(const settings::Settings& s);

// Switches launch at login on or off through the framework's plugin. A failure is logged
// ("autostart update failed: {}") and goes no further.
void apply_autostart(const framework::AppHandle& app, bool enabled);

// The upload of the settings record in force when it runs; hands that record to the
// controller's settings uploader, and does nothing while no uploader is installed. Pushes run
// one after another, each with the record current at its turn.
Task<void> push_settings(std::shared_ptr<DictationController> controller);

}  // namespace morvane::core
