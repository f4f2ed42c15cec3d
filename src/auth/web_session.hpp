#pragma once
// Sign-in that follows the hosted web app's session. The page reports whether it is signed in
// and as whom; the desktop compares that with its own status and signs out, signs in by device
// code (the web app confirms the code under its own session), or switches accounts, in one
// background task at a time.
//
// The state that spans reports (the last failed attempt, which starts a 60-second cool-down, and
// the busy flag of the running task) is one object per process; an application may manage one of
// its own in its state registry, which then takes the place of the process-wide one (tests do).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth.hpp"
#include "base/asio.hpp"
#include "base/clock.hpp"
#include "framework/app.hpp"

namespace morvane::auth {

inline constexpr std::string_view websession_target = "morvane_deradez_desktop::auth::websession";
inline constexpr std::string_view web_app_view_label = "morvane";

inline constexpr std::chrono::seconds sign_in_cool_down{60};
inline constexpr std::chrono::seconds device_poll_interval{2};
inline constexpr std::chrono::seconds device_confirm_limit{60};

enum class WebSessionAction { SignIn, SwitchAccount, SignOut };
std::string_view to_text(WebSessionAction action);  // "SignIn", "SwitchAccount", "SignOut"

// What the page's report and the desktop's status call for; none: nothing to do. E-mails are
// compared without surrounding White_Space and with ASCII letters folded to lower case only;
// a desktop e-mail that is empty as stored never leads to a switch.
std::optional<WebSessionAction> decide_web_session(bool web_logged_in, const std::optional<std::string>& web_email,
                                                   const AuthStatus& desktop);

// The cool-down and the busy flag.
class WebSessionState {
 public:
  // Owning one means a task is running: the flag drops when the claim goes (with the task's frame,
  // however the task ends, also when it is dropped unfinished or never started).
  class Claim {
   public:
    Claim(Claim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (flag_) flag_->store(false);
    }

   private:
    friend class WebSessionState;
    explicit Claim(std::atomic<bool>* flag) : flag_(flag) {}
    std::atomic<bool>* flag_;
  };

  // One atomic swap: a claim when no task was running, none otherwise.
  std::optional<Claim> try_claim();
  bool busy() const { return busy_.load(); }

  void record_sign_in_failure(base::SteadyTime now);
  // True within 60 seconds of the last failed attempt.
  bool cooling_down(base::SteadyTime now) const;
  std::optional<base::SteadyTime> last_failure() const;

 private:
  std::atomic<bool> busy_{false};
  mutable std::mutex failure_mu_;
  std::optional<base::SteadyTime> last_failure_;
};

// The process's own state, for applications that manage none.
const std::shared_ptr<WebSessionState>& process_web_session_state();
// The application's managed state, else the process's.
std::shared_ptr<WebSessionState> web_session_state(const framework::AppHandle& app);

// What a sign-in task works with. `keep_alive` holds whatever owns `auth` for the task's life.
struct WebSessionContext {
  AuthState& auth;
  std::shared_ptr<base::Clock> clock;
  framework::AppHandle app;
  // The web app's configured origin ("https://app.morvane.ai").
  std::string web_app_origin;
  std::shared_ptr<WebSessionState> state;
  std::shared_ptr<void> keep_alive;
};

// True when `url`'s serialised origin is `web_app_origin`.
bool on_web_app_origin(std::string_view url, std::string_view web_app_origin);

// The script that hands a user code to the web app's page: it checks in the page that the
// document is still the web app's before the page object's activation call gets the code.
std::string activation_script(std::string_view web_app_origin, std::string_view user_code);

// Decides on a report of the web-app view (whose caller has been checked) and starts the task
// when there is something to do, unless an attempt failed less than 60 seconds ago (sign-in and
// switch only) or a task runs already (then the report is dropped). Never waits.
void auth_web_session(const WebSessionContext& ctx, bool logged_in, const std::optional<std::string>& email);

// The task for one action; `claim` keeps the busy flag up until the task's frame goes.
Task<void> web_session_task(WebSessionContext ctx, WebSessionAction action, WebSessionState::Claim claim);

// Replaces the account cache with the account's profile: `email`, `org`, `plan` and `endpoint`
// from the profile object (a member that is not a text counts as empty). Fails, leaving the
// cache alone, when there is no token or the profile cannot be fetched or is not an object.
Task<base::Status> refresh_account_cache(AuthState& auth);
// At the start of a run, when signed in: the cache from the profile, and "auth://status" again
// when that changed what the pages were shown. A failure is logged and changes nothing.
Task<void> refresh_account_at_start(AuthState& auth, EmitFn emit);
// The account cache a profile object gives.
base::Result<ProfileCache> profile_cache_from(const json::Value& profile);

}  // namespace morvane::auth
