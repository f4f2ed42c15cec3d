#pragma once
// Where the command `auth_web_session` hands the web app's report once the caller has been
// checked: the account sign-in that follows the web app's session, on the reporting
// controller's account and clock.

#include <memory>
#include <string>

#include "commands/commands.hpp"
#include "framework/app.hpp"

namespace morvane::shell {

// The report handler for a web app of this origin ("https://app.morvane.ai"). The sign-in looks
// for the web-app view in, and runs its task on, the controller's application, or on `app` when
// one is given (a window of the web app that an application of its own shows).
decltype(commands::WebSession::report) web_session_report(std::string web_app_origin,
                                                          std::shared_ptr<framework::WeakAppHandle> app = nullptr);

}  // namespace morvane::shell
