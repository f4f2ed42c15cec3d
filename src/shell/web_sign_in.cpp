#include "shell/web_sign_in.hpp"

#include "auth/web_session.hpp"
#include "core/controller.hpp"

namespace morvane::shell {

decltype(commands::WebSession::report) web_session_report(std::string web_app_origin) {
  return [origin = std::move(web_app_origin)](commands::ControllerRef c, bool logged_in,
                                              std::optional<std::string> email) {
    auth::WebSessionContext ctx{*c->auth, c->shared_clock, c->app, origin, auth::web_session_state(c->app), c};
    auth::auth_web_session(ctx, logged_in, email);
  };
}

}  // namespace morvane::shell
