#pragma once
// Where the command `auth_web_session` hands the web app's report once the caller has been
// checked: the account sign-in that follows the web app's session, run on the reporting
// application's controller (its account, clock and windows).

#include <string>

#include "commands/commands.hpp"

namespace morvane::shell {

// The report handler for a web app of this origin ("https://app.morvane.ai").
decltype(commands::WebSession::report) web_session_report(std::string web_app_origin);

}  // namespace morvane::shell
