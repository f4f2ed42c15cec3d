/*
 * Finds the called command in a fixed table, runs its body and sends the outcome to the caller's
 * responder. invoke_handler copies the call into a Call, then either runs a loop body on the spot
 * or spawns run_task, which awaits a task body. Entries marked takes_core first get the controller
 * from fetch_core; for the others c.core stays null and their bodies must not use it. A body's
 * JSON value resolves the call, its error text rejects it, and an exception is turned into a
 * rejection as well.
 */
#include "commands/commands.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "audio/sounds.hpp"
#include "auth/auth.hpp"
#include "auth/sync.hpp"
#include "base/log.hpp"
#include "commands/args.hpp"
#include "commands/ehr_commands.hpp"
#include "commands/hotkey_capture.hpp"
#include "core/apply_settings.hpp"
#include "core/controller.hpp"
#include "core/hotkeys.hpp"
#include "core/preview.hpp"
#include "framework/acl.hpp"
#include "hotkey/registration.hpp"
#include "hotkey/trigger.hpp"
#include "platform/audio.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace morvane::commands {

namespace {

using Answer = framework::Responder::Answer;
using Env = std::shared_ptr<const CommandEnvironment>;

constexpr std::string_view target = "morvane_deradez_desktop::commands";

// What one command sees: the application, the call (its arguments, caller and responder), the
// controller when it takes one, and the environment.
struct Call {
  framework::AppHandle app;
  framework::InvokeCall call;
  ControllerRef core;
  Env env;
  // The reader refers to this Call's own command and arguments, so it must not be kept longer than
  // the Call.
  ArgReader args() const { return ArgReader(call.command, call.args); }
};

Answer fail_with(const base::Error& e) { return std::unexpected(e.full()); }
Answer null_answer() { return json::Value(); }

// ---- the bodies -----------------------------------------------------------------------------

Answer get_settings(Call& c) { return settings::settings_to_value(c.core->clone_current_settings()); }

// Hands the whole argument value on instead of using ArgReader, so core::set_settings does the
// reading and its error is the one the caller sees.
Answer set_settings(Call& c) {
  auto stored = core::set_settings(c.core, c.call.args);
  if (!stored) return fail_with(stored.error());
  return std::move(*stored);
}

Answer get_auth_status(Call& c) { return auth::write_auth_status(auth::auth_status(*c.core->auth)); }

Answer auth_web_session(Call& c) {
  auto a = c.args();
  auto logged_in = a.boolean("loggedIn");
  if (!logged_in) return fail_with(logged_in.error());
  auto email = a.optional_text("email");
  if (!email) return fail_with(email.error());
  // The caller is checked after the arguments are read, so a malformed call gets its argument
  // error from any window. The report has to stay behind this check, or any view could announce a
  // sign-in.
  if (!is_web_app_view(c.env->web_session, c.call.webview_label, c.call.url)) {
    return std::unexpected(std::string(not_allowed_text));
  }
  if (c.env->web_session.report) c.env->web_session.report(c.core, *logged_in, std::move(*email));
  return null_answer();
}

Answer list_microphones(Call& c) {
  json::Value out = json::Value::array();
  auto& audio = c.env->platform.audio;
  // No audio platform and a failed device listing both answer an empty array, not an error.
  if (!audio) return out;
  std::string default_name;
  if (auto d = audio->default_input_device()) {
    if (auto n = d->name()) default_name = *n;
  }
  auto devices = audio->input_devices();
  if (!devices) return out;
  for (const auto& device : *devices) {
    auto name = device->name();
    if (!name) continue;
    json::Value info = json::Value::object();
    info.push("id", *name);
    info.push("name", *name);
    // The default is recognised by name, so if two listed devices share the default device's name,
    // both are marked true.
    info.push("default", *name == default_name);
    out.push_back(std::move(info));
  }
  return out;
}

Answer start_mic_preview(Call& c) {
  if (!c.core->active.load()) core::start_controller_mic_preview(c.core);
  return null_answer();
}

Answer stop_mic_preview(Call& c) {
  core::stop_controller_mic_preview(c.core);
  return null_answer();
}

Answer preview_sound(Call& c) {
  auto theme_text = c.args().text("theme");
  if (!theme_text) return fail_with(theme_text.error());
  const auto theme = audio::parse_sound_theme(*theme_text);
  audio::CueOutput out{c.env->platform.audio, c.env->clock ? c.env->clock : base::system_clock()};
  if (out.audio) {
    audio::play_cue(out, audio::CueKind::Start, theme);
    // The thread takes its own copies of the output and the theme, because it is detached and may
    // still run after this call and its Call are gone. The answer does not wait for the stop cue.
    std::thread([out, theme] { audio::play_stop_cue_later(out, theme); }).detach();
  }
  return null_answer();
}

Answer get_permission_status(Call& c) { return write_permission_status(permission_status(c.env->platform)); }

Answer open_permission_settings(Call& c) {
  auto panel = c.args().text("panel");
  if (!panel) return fail_with(panel.error());
  const char* page = *panel == "microphone" ? "ms-settings:privacy-microphone" : "ms-settings:privacy";
  if (auto& shell = c.env->platform.shell) {
    // A failed opening is only logged and the page still gets null, unlike open_url, which passes
    // the failure on to its caller.
    if (auto st = shell->open_url(page); !st) log::warn(target, "opening {} failed: {}", page, st.error().full());
  }
  return null_answer();
}

Answer open_url(Call& c) {
  auto url = c.args().text("url");
  if (!url) return fail_with(url.error());
  if (auto st = open_external_url(c.env->platform.shell.get(), *url); !st) return fail_with(st.error());
  return null_answer();
}

Answer app_info(Call& c) {
  json::Value info = json::Value::object();
  info.push("version", c.app.config().version);
  // updateReady is present in the answer either way: null stands for no hook as well as for no
  // waiting update.
  std::optional<std::string> ready = c.env->update_ready ? c.env->update_ready() : std::nullopt;
  info.push("updateReady", ready ? json::Value(*ready) : json::Value());
  return info;
}

// The caller of `restart_app` gets no answer: the process ends under it. Its responder is kept
// here so that it does not answer "gave no answer" on its way out either.
void keep_unanswered(framework::Responder responder) {
  static std::mutex mu;
  static std::vector<framework::Responder> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::move(responder));
}

std::optional<Answer> restart_app(Call& c) {
  // The responder must be stored before the restart begins. The empty optional returned below then
  // tells invoke_handler to deliver nothing.
  keep_unanswered(c.call.responder);
  c.app.restart();
  return std::nullopt;
}

Answer shell_reload_morvane(Call& c) {
  auto view = c.app.get_webview(web_app_view_label);
  if (!view) return null_answer();
  if (auto st = view->eval("window.location.reload()"); !st) {
    return std::unexpected(fmt::format("reloading Morvane: {}", st.error().full()));
  }
  return null_answer();
}

Answer start_hotkey_capture(Call& c) {
  if (auto st = arm_hotkey_capture(c.core, c.env->platform); !st) return fail_with(st.error());
  return null_answer();
}

Answer cancel_hotkey_capture(Call& c) {
  disarm_hotkey_capture(c.app);
  return null_answer();
}

Answer describe_hotkey(Call& c) {
  auto hotkey = c.args().text("hotkey");
  if (!hotkey) return fail_with(hotkey.error());
  return json::Value(hotkey::describe_hotkey(*hotkey));
}

// The body works on the hotkeys state and does not use c.core, but its table entry takes the
// controller, so a missing controller is reported before the hotkey argument is read.
Answer capture_hotkey_conflicts(Call& c) {
  auto hotkey = c.args().text("hotkey");
  if (!hotkey) return fail_with(hotkey.error());
  auto hotkeys = c.app.try_state<core::DictationHotkeys>();
  if (!hotkeys) return std::unexpected(std::string("the dictation hotkeys are not installed"));
  return hotkey::conflicts_json(hotkeys->registration().capture_hotkey_conflicts(*hotkey));
}

// ---- task bodies ------------------------------------------------------------------------------

Task<Answer> get_profile(Call c) {
  // Task bodies take their Call by value: the coroutine frame then owns it across each suspension,
  // when invoke_handler has long returned and a reference to its local would dangle.
  auto profile = co_await auth::get_profile(*c.core->auth);
  // The failure's own message: its causes (addresses, statuses) stay in the log.
  if (!profile) {
    log::debug(target, "get_profile failed: {:#}", profile.error());
    co_return std::unexpected(profile.error().message());
  }
  co_return std::move(*profile);
}

Task<Answer> get_snippets(Call c) {
  co_return auth::snippets_to_value(co_await auth::get_snippets(*c.core->auth, c.core->sync));
}

Task<Answer> get_wordlist(Call c) {
  co_return auth::wordlist_to_value(co_await auth::get_wordlist(*c.core->auth, c.core->sync));
}

Task<Answer> put_snippets(Call c) {
  // The whole list is read before anything is sent on, so one unreadable item rejects the call and
  // put_snippets in auth is not reached. put_wordlist follows the same order.
  auto items = c.args().record("snippets", auth::snippets_from_value);
  if (!items) co_return fail_with(items.error());
  co_return auth::snippets_to_value(co_await auth::put_snippets(*c.core->auth, c.core->sync, std::move(*items)));
}

Task<Answer> put_wordlist(Call c) {
  auto items = c.args().record("entries", auth::wordlist_from_value);
  if (!items) co_return fail_with(items.error());
  co_return auth::wordlist_to_value(co_await auth::put_wordlist(*c.core->auth, c.core->sync, std::move(*items)));
}

// ---- record-system commands ------------------------------------------------------------------

ehr::Env ehr_env(const Call& c) {
  // This is the record-system Env, not the shared pointer alias above. It holds a plain pointer to
  // the application's runtime, so it is built for one call and not stored.
  return ehr::Env{c.env->platform, &c.app.runtime(), c.env->web_session.web_app_origin};
}

ehr::Caller ehr_caller(const Call& c) { return ehr::Caller{c.call.webview_label, c.call.url}; }

Answer answer_of(base::Result<json::Value> r) {
  if (!r) return fail_with(r.error());
  return std::move(*r);
}

Task<Answer> ehr_status(Call c) { co_return answer_of(co_await ehr::ehr_status(ehr_env(c))); }

Task<Answer> ehr_get_active(Call c) {
  co_return answer_of(co_await ehr::ehr_get_active(ehr_env(c), ehr_caller(c), c.call.args));
}

Task<Answer> ehr_transfer(Call c) {
  co_return answer_of(co_await ehr::ehr_transfer(ehr_env(c), ehr_caller(c), c.core, c.call.args));
}

Answer ehr_learn_start(Call& c) { return answer_of(ehr::ehr_learn_start(c.core, c.call.args)); }
Answer ehr_learn_skip(Call&) { return ehr::ehr_learn_skip(); }
Answer ehr_learn_stop(Call&) { return ehr::ehr_learn_stop(); }

Answer ehr_forget_fields(Call& c) {
  if (!c.env->platform.shell) return std::unexpected(std::string("no shell on this desktop"));
  return answer_of(ehr::ehr_forget_fields(*c.env->platform.shell, c.call.args));
}

// ---- the table ------------------------------------------------------------------------------

using LoopBody = std::function<std::optional<Answer>(Call&)>;
using TaskBody = std::function<Task<Answer>(Call)>;

// Fits a body that has an answer in every case to LoopBody, where an empty optional means there is
// nothing to deliver. restart_app returns that optional itself, so it goes into the table without
// this wrapper.
template <Answer (*F)(Call&)>
std::optional<Answer> loop(Call& c) {
  return F(c);
}

// One of the two bodies is set, matching info.runs: l fills loop_body and k fills task_body. The
// callers do not test for an empty body, so new entries should be added through l or k.
struct Entry {
  CommandInfo info;
  LoopBody loop_body;
  TaskBody task_body;
};

// Built on first use and not changed afterwards, so a running task can hold a pointer to an entry.
// The argument lists only describe the commands: the bodies look up their keys by their own
// literals, so a renamed key must be changed in both places.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = [] {
    using enum ArgKind;
    std::vector<Entry> t;
    auto l = [&](std::string_view name, bool takes_core, std::vector<ArgInfo> args, LoopBody body) {
      t.push_back(Entry{CommandInfo{name, Runs::loop, takes_core, std::move(args)}, std::move(body), nullptr});
    };
    auto k = [&](std::string_view name, bool takes_core, std::vector<ArgInfo> args, TaskBody body) {
      t.push_back(Entry{CommandInfo{name, Runs::task, takes_core, std::move(args)}, nullptr, std::move(body)});
    };
    l("get_settings", true, {}, loop<get_settings>);
    l("set_settings", true, {{"settings", settings}}, loop<set_settings>);
    l("get_auth_status", true, {}, loop<get_auth_status>);
    l("auth_web_session", true, {{"loggedIn", boolean}, {"email", optional_text}}, loop<auth_web_session>);
    k("get_profile", true, {}, get_profile);
    k("get_snippets", true, {}, get_snippets);
    k("put_snippets", true, {{"snippets", ArgKind::snippets}}, put_snippets);
    k("get_wordlist", true, {}, get_wordlist);
    k("put_wordlist", true, {{"entries", wordlist}}, put_wordlist);
    l("list_microphones", false, {}, loop<list_microphones>);
    l("start_mic_preview", true, {}, loop<start_mic_preview>);
    l("stop_mic_preview", true, {}, loop<stop_mic_preview>);
    l("preview_sound", false, {{"theme", text}}, loop<preview_sound>);
    l("get_permission_status", false, {}, loop<get_permission_status>);
    l("open_permission_settings", false, {{"panel", text}}, loop<open_permission_settings>);
    l("open_url", false, {{"url", text}}, loop<open_url>);
    l("app_info", false, {}, loop<app_info>);
    l("restart_app", false, {}, restart_app);
    l("shell_reload_morvane", false, {}, loop<shell_reload_morvane>);
    l("start_hotkey_capture", true, {}, loop<start_hotkey_capture>);
    l("cancel_hotkey_capture", false, {}, loop<cancel_hotkey_capture>);
    l("describe_hotkey", false, {{"hotkey", text}}, loop<describe_hotkey>);
    l("capture_hotkey_conflicts", true, {{"hotkey", text}}, loop<capture_hotkey_conflicts>);
    k("ehr_status", false, {}, ehr_status);
    k("ehr_get_active", false, {{"preferredEhr", optional_text}}, ehr_get_active);
    k("ehr_transfer", true, {{"targetEhr", text}, {"payload", payload}}, ehr_transfer);
    l("ehr_learn_start", true, {{"ehr", text}}, loop<ehr_learn_start>);
    l("ehr_learn_skip", false, {}, loop<ehr_learn_skip>);
    l("ehr_learn_stop", false, {}, loop<ehr_learn_stop>);
    l("ehr_forget_fields", false, {{"ehr", text}}, loop<ehr_forget_fields>);
    return t;
  }();
  return table;
}

const Entry* find_entry(std::string_view name) {
  for (const auto& e : entries())
    if (e.info.name == name) return &e;
  return nullptr;
}

void deliver(const framework::Responder& responder, Answer answer) {
  if (answer) {
    responder.resolve(std::move(*answer));
  } else {
    responder.reject(std::move(answer.error()));
  }
}

// Rethrows the stored exception to learn its type. For open_url and an exception saying "x" the
// text is "command open_url failed: x"; anything not derived from std::exception gets the text
// without a reason.
std::string failure_text(std::string_view command, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("command {} failed: {}", command, ex.what());
  } catch (...) {
    return fmt::format("command {} failed", command);
  }
}

// The state lookup that every "core" command makes first.
bool fetch_core(Call& c) {
  // When this returns false the call has already been rejected, so the caller must stop without
  // answering again.
  c.core = c.app.try_state<core::DictationController>();
  if (c.core) return true;
  c.call.responder.reject(state_missing_error(c.call.command, core_parameter));
  return false;
}

Task<void> run_task(const Entry* entry, Call c) {
  // Copied out first, because c is moved into the task body below and the responder is still
  // needed afterwards.
  auto responder = c.call.responder;
  std::optional<Answer> answer;
  std::exception_ptr failure;
  try {
    // The controller is fetched before c is moved away. If fetch_core fails, both answer and
    // failure stay empty, and neither branch below sends a second answer.
    if (!entry->info.takes_core || fetch_core(c)) answer = co_await entry->task_body(std::move(c));
  } catch (...) {
    failure = std::current_exception();
  }
  // Answering happens outside the try block, so an exception thrown while answering is not caught
  // here and turned into another rejection.
  if (failure) {
    responder.reject(failure_text(entry->info.name, failure));
  } else if (answer) {
    deliver(responder, std::move(*answer));
  }
}

}  // namespace

// A separate copy of the descriptions in table order, made once, which leaves the bodies private
// to this unit.
const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const auto& e : entries()) out.push_back(e.info);
    return out;
  }();
  return infos;
}

bool is_web_app_view(const WebSession& session, std::string_view webview_label, std::string_view url) {
  return ehr::is_web_app_view(ehr::Caller{std::string(webview_label), std::string(url)},
                              session.web_app_origin ? session.web_app_origin() : std::nullopt);
}

bool invoke_handler(const Env& env, const framework::AppHandle& app, framework::InvokeCall& call) {
  const Entry* entry = find_entry(call.command);
  // The responder is left untouched for an unknown name, since returning false means the call was
  // not taken.
  if (!entry) return false;
  Call c{app, call, nullptr, env};
  if (entry->info.runs == Runs::task) {
    // From here the task answers; its Call shares ownership of the environment, which therefore
    // lasts until the task ends.
    app.spawn(run_task(entry, std::move(c)), std::string(entry->info.name));
    return true;
  }
  try {
    // Still true, because fetch_core has rejected the call and it counts as handled.
    if (entry->info.takes_core && !fetch_core(c)) return true;
    if (auto answer = entry->loop_body(c)) deliver(c.call.responder, std::move(*answer));
  } catch (...) {
    c.call.responder.reject(failure_text(entry->info.name, std::current_exception()));
  }
  return true;
}

// The environment is moved into one shared, read-only object, so copies of the returned handler
// and the calls in progress all use the same one.
framework::InvokeHandler make_invoke_handler(CommandEnvironment env) {
  auto shared = std::make_shared<const CommandEnvironment>(std::move(env));
  return [shared](const framework::AppHandle& app, framework::InvokeCall& call) {
    return invoke_handler(shared, app, call);
  };
}

}  // namespace morvane::commands
