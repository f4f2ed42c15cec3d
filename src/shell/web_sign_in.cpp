/*
 * Builds a callback that turns each reported login state into a call to the account sign-in,
 * assembling a fresh context every time.
 */
#include "shell/web_sign_in.hpp"

#include "auth/web_session.hpp"
#include "core/controller.hpp"

namespace morvane::shell {

decltype(commands::WebSession::report) web_session_report(std::string web_app_origin,
                                                          std::shared_ptr<framework::WeakAppHandle> app) {
  return [origin = std::move(web_app_origin), app](commands::ControllerRef c, bool logged_in,
                                                  std::optional<std::string> email) {
    // When a given `app` no longer locks, the report is dropped; it does not fall back to the
    // controller's application.
    std::optional<framework::AppHandle> handle = app ? app->lock() : std::optional<framework::AppHandle>(c->app);
    if (!handle) return;
    auth::WebSessionContext ctx{*c->auth, c->shared_clock, *handle, origin, auth::web_session_state(*handle), c};
    auth::auth_web_session(ctx, logged_in, email);
  };
}

}  // namespace morvane::shell
