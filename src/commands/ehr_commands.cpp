/*
 * Checks the arguments of the record-system commands and passes the work to morvane::ehr and the
 * journal. Status, active-record and transfer work runs through on_blocking_pool while the
 * coroutine waits; the learn and forget commands run directly in the caller. Argument errors come
 * before the web app check, and both come before any work is started. Failures travel back as
 * base::Result, and commands that have nothing to report answer null.
 */
#include "commands/ehr_commands.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/panic.hpp"
#include "commands/args.hpp"
#include "framework/acl.hpp"
#include "ehr/fieldmap.hpp"
#include "ehr/status.hpp"
#include "ehr/transfer.hpp"
#include "journal/journal.hpp"

namespace morvane::commands::ehr {

namespace {

const json::Value* argument(const json::Value& args, std::string_view key) {
  return args.is_object() ? args.find(key) : nullptr;
}

// Separates an absent key from a value of the wrong type, so a present null gives the wrong-type
// error. The returned text is a copy and does not depend on args.
base::Result<std::string> text_argument(std::string_view command, const json::Value& args, std::string_view key) {
  const json::Value* v = argument(args, key);
  if (!v) return base::fail(missing_key_error(command, key));
  if (!v->is_string()) {
    return base::fail(invalid_argument_error(command, key, json::invalid_type(*v, "a string").message()));
  }
  return v->as_string();
}

// An absent key and null give an empty optional, while a number, for example, still fails as a
// wrong type through text_argument.
base::Result<std::optional<std::string>> optional_text_argument(std::string_view command, const json::Value& args,
                                                                std::string_view key) {
  const json::Value* v = argument(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  auto t = text_argument(command, args, key);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

}  // namespace

std::string missing_key_error(std::string_view command, std::string_view key) {
  return commands::missing_key_error(command, key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return commands::invalid_argument_error(command, key, reason);
}

// Turns a panic or a standard exception from the work into an ordinary failure that names the
// command. Other exceptions pass on to whoever awaits the result. The name and the work are taken
// by value because the coroutine frame must own them while it is suspended.
Task<base::Result<json::Value>> on_blocking_pool(base::Runtime& runtime, std::string command,
                                                 std::function<base::Result<json::Value>()> work) {
  try {
    auto task = runtime.spawn_blocking(std::move(work));
    co_return co_await std::move(task);
  } catch (const base::Panic& p) {
    co_return base::fail(fmt::format("the blocking task of {} panicked: {}", command, p.what()));
  } catch (const std::exception& e) {
    co_return base::fail(fmt::format("the blocking task of {} failed: {}", command, e.what()));
  }
}

bool is_web_app_view(const Caller& caller, const std::optional<std::string>& web_app_origin) {
  if (caller.webview_label != web_app_view_label || !web_app_origin || web_app_origin->empty()) return false;
  // Compared as serialised origins: "https://app.example" is not the origin of
  // "https://app.example.evil.test/" nor of "https://app.example@evil.test/".
  auto origin = framework::acl::url_origin(caller.url);
  // A URL from which no origin can be read counts as not being the web app's.
  return origin && *origin == *web_app_origin;
}

Task<base::Result<json::Value>> ehr_status(const Env& env) {
  // The work and its task are named locals: GCC 12 destroys a temporary inside a co_await
  // expression twice.
  auto work = [platform = env.platform]() -> base::Result<json::Value> {
    return morvane::ehr::collect_ehr_status(platform);
  };
  auto task = on_blocking_pool(*env.runtime, "ehr_status", std::move(work));
  co_return co_await std::move(task);
}

Task<base::Result<json::Value>> ehr_get_active(const Env& env, Caller caller, json::Value args) {
  auto preferred = optional_text_argument("ehr_get_active", args, "preferredEhr");
  if (!preferred) co_return std::unexpected(std::move(preferred.error()));
  // The origin is asked for on each call, so a change in what the function returns takes effect at
  // the next one.
  if (!is_web_app_view(caller, env.web_app_origin ? env.web_app_origin() : std::nullopt)) {
    co_return base::fail(std::string(not_allowed_text));
  }
  // The work owns its platform copy and the preferred name, since it runs apart from this
  // coroutine's caller.
  auto work = [platform = env.platform, p = std::move(*preferred)]() -> base::Result<json::Value> {
    return morvane::ehr::find_active_ehr(platform, p);
  };
  auto task = on_blocking_pool(*env.runtime, "ehr_get_active", std::move(work));
  co_return co_await std::move(task);
}

Task<base::Result<json::Value>> ehr_transfer(const Env& env, Caller caller, base::Result<ControllerRef> core,
                                             json::Value args) {
  // This tests the Result, not the pointer inside it; a caller that passes a plain ControllerRef
  // must have checked it for null, as fetch_core does.
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto target = text_argument("ehr_transfer", args, "targetEhr");
  if (!target) co_return std::unexpected(std::move(target.error()));
  const json::Value* payload_value = argument(args, "payload");
  if (!payload_value) co_return base::fail(missing_key_error("ehr_transfer", "payload"));
  auto payload = morvane::ehr::read_transfer_payload(*payload_value);
  if (!payload) co_return base::fail(invalid_argument_error("ehr_transfer", "payload", payload.error().message()));
  if (!is_web_app_view(caller, env.web_app_origin ? env.web_app_origin() : std::nullopt)) {
    co_return base::fail(std::string(not_allowed_text));
  }
  // The captured controller reference keeps the controller alive until the transfer work is
  // finished and released.
  auto work = [c = std::move(*core), t = std::move(*target), p = std::move(*payload)]() -> base::Result<json::Value> {
    return morvane::ehr::write_transfer_result(journal::transfer_note(c, t, p));
  };
  auto task = on_blocking_pool(*env.runtime, "ehr_transfer", std::move(work));
  co_return co_await std::move(task);
}

base::Result<json::Value> ehr_learn_start(const base::Result<ControllerRef>& core, const json::Value& args) {
  if (!core) return std::unexpected(core.error());
  auto ehr = text_argument("ehr_learn_start", args, "ehr");
  if (!ehr) return std::unexpected(std::move(ehr.error()));
  if (auto r = journal::ehr_learn_start(*core, std::move(*ehr)); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

json::Value ehr_learn_skip() {
  // The full qualification matters: the bare name would find this function itself and recurse
  // without end. The same holds for ehr_learn_stop.
  morvane::ehr::ehr_learn_skip();
  return json::Value();
}

json::Value ehr_learn_stop() {
  morvane::ehr::ehr_learn_stop();
  return json::Value();
}

base::Result<json::Value> ehr_forget_fields(const platform::Shell& shell, const json::Value& args) {
  auto ehr = text_argument("ehr_forget_fields", args, "ehr");
  // A bad argument returns here, before any stored field is touched.
  if (!ehr) return std::unexpected(std::move(ehr.error()));
  morvane::ehr::forget_ehr_fields(shell, *ehr);
  return json::Value();
}

}  // namespace morvane::commands::ehr
