// Sign-in that follows the hosted web app's session: the decision on each report, the
// cool-down and busy flag, and the task that signs out, signs in by device code or switches.

#include "auth/web_session.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "framework/acl.hpp"

namespace morvane::auth {

namespace {

constexpr std::string_view target = websession_target;

EmitFn emitter(const framework::AppHandle& app) {
  return [app](std::string_view event, const json::Value& payload) { (void)app.emit(event, payload); };
}

void record_failure(const WebSessionContext& ctx) { ctx.state->record_sign_in_failure(ctx.clock->now()); }

// Hands the user code to the web app's page in the view `morvane`, once the view is found on the
// web app's own origin.
base::Status ask_web_app_to_activate(const WebSessionContext& ctx, std::string_view user_code) {
  auto view = ctx.app.get_webview(web_app_view_label);
  if (!view) return base::fail("the Morvane webview is missing");
  auto url = view->url();
  if (!url || !on_web_app_origin(*url, ctx.web_app_origin)) return base::fail("the web app is not on its own origin");
  if (auto st = view->eval(activation_script(ctx.web_app_origin, user_code)); !st) {
    return base::fail(std::move(st.error()).context("asking the web app to activate"));
  }
  return {};
}

void fill_account_cache_failed(const base::Error& e) {
  log::warn(log_target, "the account cache was not refreshed: {:#}", e);
}

Task<void> sign_in(const WebSessionContext& ctx) {
  auto started = co_await start_device_code(ctx.auth);
  if (!started) {
    log::warn(target, "dictation sign-in: device start failed: {:#}", started.error());
    record_failure(ctx);
    co_return;
  }
  if (auto asked = ask_web_app_to_activate(ctx, started->user_code); !asked) {
    log::warn(target, "dictation sign-in: {:#}", asked.error());
    record_failure(ctx);
    co_return;
  }
  const auto wait_start = ctx.clock->now();
  for (;;) {
    if (ctx.clock->now() - wait_start >= device_confirm_limit) break;
    co_await ctx.clock->sleep_for(device_poll_interval);
    auto polled = co_await poll_device_code(ctx.auth);
    if (!polled) {
      log::warn(target, "dictation sign-in: poll failed: {:#}", polled.error());
      continue;
    }
    if (*polled == "pending") continue;
    if (*polled != "ok") break;
    // The pages see the account's e-mail and organisation with the signed-in status.
    if (auto filled = co_await refresh_account_cache(ctx.auth); !filled) fill_account_cache_failed(filled.error());
    emit_auth_status(ctx.auth, emitter(ctx.app));
    log::info(target, "dictation signed in through the web app");
    co_return;
  }
  log::warn(target, "dictation sign-in: the web app did not confirm the device");
  record_failure(ctx);
}

}  // namespace

std::string_view to_text(WebSessionAction action) {
  switch (action) {
    case WebSessionAction::SignIn:
      return "SignIn";
    case WebSessionAction::SwitchAccount:
      return "SwitchAccount";
    case WebSessionAction::SignOut:
      return "SignOut";
  }
  return "SignIn";
}

std::optional<WebSessionAction> decide_web_session(bool web_logged_in, const std::optional<std::string>& web_email,
                                                   const AuthStatus& desktop) {
  if (!web_logged_in) {
    if (desktop.logged_in) return WebSessionAction::SignOut;
    return std::nullopt;
  }
  if (!desktop.logged_in) return WebSessionAction::SignIn;
  if (!web_email) return std::nullopt;
  // Emptiness as stored: a desktop e-mail of blanks alone is compared like any other.
  if (desktop.email.empty()) return std::nullopt;
  if (unicode::ascii_iequals(unicode::trim(*web_email), unicode::trim(desktop.email))) return std::nullopt;
  return WebSessionAction::SwitchAccount;
}

std::optional<WebSessionState::Claim> WebSessionState::try_claim() {
  if (busy_.exchange(true)) return std::nullopt;
  return Claim(&busy_);
}

void WebSessionState::record_sign_in_failure(base::SteadyTime now) {
  std::lock_guard lock(failure_mu_);
  last_failure_ = now;
}

bool WebSessionState::cooling_down(base::SteadyTime now) const {
  std::lock_guard lock(failure_mu_);
  return last_failure_ && now - *last_failure_ < sign_in_cool_down;
}

std::optional<base::SteadyTime> WebSessionState::last_failure() const {
  std::lock_guard lock(failure_mu_);
  return last_failure_;
}

const std::shared_ptr<WebSessionState>& process_web_session_state() {
  static const auto state = std::make_shared<WebSessionState>();
  return state;
}

std::shared_ptr<WebSessionState> web_session_state(const framework::AppHandle& app) {
  if (auto own = app.try_state<WebSessionState>()) return own;
  return process_web_session_state();
}

bool on_web_app_origin(std::string_view url, std::string_view web_app_origin) {
  if (web_app_origin.empty()) return false;
  auto origin = framework::acl::url_origin(url);
  return origin && *origin == web_app_origin;
}

std::string activation_script(std::string_view web_app_origin, std::string_view user_code) {
  // The view may have gone to another site since its URL was read; a page there could define a
  // page object of its own, and must not receive the code.
  return fmt::format(
      "location.origin === {} && window.morvaneDesktop && window.morvaneDesktop.__activate({});",
      json::quote(web_app_origin), json::quote(user_code));
}

void auth_web_session(const WebSessionContext& ctx, bool logged_in, const std::optional<std::string>& email) {
  auto action = decide_web_session(logged_in, email, auth_status(ctx.auth));
  if (!action) return;
  if (*action != WebSessionAction::SignOut && ctx.state->cooling_down(ctx.clock->now())) return;
  auto claim = ctx.state->try_claim();
  if (!claim) return;  // a task runs: the report is dropped, not queued
  ctx.app.spawn(web_session_task(ctx, *action, std::move(*claim)), "web_session_task");
}

Task<void> web_session_task(WebSessionContext ctx, WebSessionAction action, WebSessionState::Claim claim) {
  (void)claim;  // held by the frame until the task is over or dropped
  if (action == WebSessionAction::SignOut || action == WebSessionAction::SwitchAccount) {
    co_await remote_logout(ctx.auth);
    clear_tokens(ctx.auth);
    emit_auth_status(ctx.auth, emitter(ctx.app));
    if (action == WebSessionAction::SignOut) {
      log::info(target, "dictation signed out: the web app is signed out");
      co_return;
    }
  }
  co_await sign_in(ctx);
}

base::Result<ProfileCache> profile_cache_from(const json::Value& profile) {
  if (!profile.is_object()) return base::fail(json::invalid_type(profile, "a profile object"));
  ProfileCache cache;
  for (const auto& [key, value] : profile.as_object()) {
    std::string* field = key == "email" ? &cache.email
                         : key == "org" ? &cache.org
                         : key == "plan" ? &cache.plan
                         : key == "endpoint" ? &cache.endpoint
                                             : nullptr;
    if (field) *field = value.is_string() ? value.as_string() : std::string();
  }
  return cache;
}

Task<base::Status> refresh_account_cache(AuthState& auth) {
  auto profile = co_await get_profile(auth);
  if (!profile) co_return base::fail(std::move(profile.error()));
  auto cache = profile_cache_from(*profile);
  if (!cache) co_return base::fail(std::move(cache.error()).context("invalid profile response"));
  // A sign-out while the profile was on its way leaves the cache as the sign-out left it.
  if (!read_access_token(auth)) co_return base::fail("signed out while the profile was fetched");
  save_auth_cache(auth, std::move(*cache));
  co_return base::Status{};
}

Task<void> refresh_account_at_start(AuthState& auth, EmitFn emit) {
  if (!read_access_token(auth)) co_return;
  auto before = auth.profile_cache.get();
  if (auto filled = co_await refresh_account_cache(auth); !filled) {
    fill_account_cache_failed(filled.error());
    co_return;
  }
  if (auth.profile_cache.get() != before) emit_auth_status(auth, emit);
}

}  // namespace morvane::auth
