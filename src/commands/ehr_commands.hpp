#pragma once
// The record-system commands: the status query, the active record system and the note transfer
// run as tasks whose record-system work goes to the blocking pool; the learning commands and the
// forgetting of fields answer at once. Each reads its arguments first, then checks its caller,
// then works; every failure is the error text the call answers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "platform/platform.hpp"

namespace morvane::core {
class DictationController;
}

namespace morvane::commands::ehr {

using ControllerRef = std::shared_ptr<core::DictationController>;

inline constexpr std::string_view not_allowed_text = "not allowed from this window";
inline constexpr std::string_view web_app_view_label = "morvane";

// The calling web view.
struct Caller {
  std::string webview_label;
  std::string url;  // the document it shows
};

// True when the view is the web app's: the label `morvane` and a document of the web app's
// configured origin (`web_app_origin`, e.g. "https://app.morvane.ai"; none: no view is).
bool is_web_app_view(const Caller& caller, const std::optional<std::string>& web_app_origin);

// What the commands reach: the platform of the record-system work, the runtime whose blocking
// pool runs it, and the web app's configured origin.
struct Env {
  platform::Platform platform;
  base::Runtime* runtime = nullptr;
  std::function<std::optional<std::string>()> web_app_origin;
};

// The argument errors every command answers.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason);

// Runs a command's record-system work on the blocking pool. Work that panics or throws fails
// the call with "the blocking task of {command} panicked: {message}" (or "failed: …"); the
// process goes on.
Task<base::Result<json::Value>> on_blocking_pool(base::Runtime& runtime, std::string command,
                                                 std::function<base::Result<json::Value>()> work);

Task<base::Result<json::Value>> ehr_status(const Env& env);
Task<base::Result<json::Value>> ehr_get_active(const Env& env, Caller caller, json::Value args);
// `core` is the state fetch's result (its error text when it is not registered).
Task<base::Result<json::Value>> ehr_transfer(const Env& env, Caller caller, base::Result<ControllerRef> core,
                                             json::Value args);

base::Result<json::Value> ehr_learn_start(const base::Result<ControllerRef>& core, const json::Value& args);
json::Value ehr_learn_skip();
json::Value ehr_learn_stop();
base::Result<json::Value> ehr_forget_fields(const platform::Shell& shell, const json::Value& args);

}  // namespace morvane::commands::ehr
