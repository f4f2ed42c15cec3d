#pragma once
// The command surface: the one invoke handler of the application, which matches each call's
// name against the command table, fetches the shared controller where a command takes it,
// reads the named arguments in table order and answers the call exactly once, from the event
// loop ("loop" commands) or from a task on the runtime ("task" commands, which read their
// arguments inside the task).

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "platform/platform.hpp"

namespace morvane::platform {
class Shell;
}

namespace morvane::core {
class DictationController;
}

namespace morvane::commands {

using ControllerRef = std::shared_ptr<core::DictationController>;
inline constexpr std::string_view core_parameter = "core";
inline constexpr std::string_view not_allowed_text = "not allowed from this window";
inline constexpr std::string_view web_app_view_label = "morvane";

enum class Runs { loop, task };
enum class ArgKind { text, optional_text, boolean, settings, snippets, wordlist, payload };

struct ArgInfo {
  std::string_view key;
  ArgKind kind;
};

struct CommandInfo {
  std::string_view name;
  Runs runs;
  bool takes_core;
  std::vector<ArgInfo> args;  // in the order they are read
};

// The registered commands, in table order.
const std::vector<CommandInfo>& command_table();

// The hosted web app's sign-in report, owned by the account sign-in: what `auth_web_session`
// hands on once the caller has been checked.
struct WebSession {
  // The web app's configured origin ("https://app.morvane.ai"); none while it is unknown, and
  // then no view counts as the web app's.
  std::function<std::optional<std::string>()> web_app_origin;
  std::function<void(ControllerRef, bool logged_in, std::optional<std::string> email)> report;
};

// What the commands reach besides the application and the controller.
struct CommandEnvironment {
  platform::Platform platform;
  std::shared_ptr<base::Clock> clock;
  // The installed update that waits for a restart.
  std::function<std::optional<std::string>()> update_ready;
  WebSession web_session;
};

// The answer of `get_permission_status` and the payload of "permissions://status".
struct PermissionStatus {
  bool microphone = true;
  bool accessibility = true;
  bool input_monitoring = true;
};
// {"microphone": .., "accessibility": .., "inputMonitoring": ..} in this order.
json::Value write_permission_status(const PermissionStatus& status);
// The status on this desktop: the microphone is reported blocked only when the privacy setting
// plainly blocks it (a consent that cannot be read blocks nothing); the other two always hold.
PermissionStatus permission_status(const platform::Platform& platform);

// Hands an http(s) URL to the shell's open operation, never to a command interpreter. Fails
// with "only http(s) URLs can be opened" unless the text begins with "https://" or "http://"
// (byte for byte) and is a whole URL with a host, made of URL characters only; with the shell's
// own text when opening fails.
base::Status open_external_url(platform::Shell* shell, std::string_view url);

// True when the view is the web app's: the label `morvane` and a document of the web app's
// configured origin.
bool is_web_app_view(const WebSession& session, std::string_view webview_label, std::string_view url);

// The invoke handler: true when it took the call (and answers it, now or later), false for a
// name that is not in the table.
bool invoke_handler(const std::shared_ptr<const CommandEnvironment>& env, const framework::AppHandle& app,
                    framework::InvokeCall& call);
framework::InvokeHandler make_invoke_handler(CommandEnvironment env);

}  // namespace morvane::commands
