#pragma once
// The web-app peer: a small clinical web app of our own, served over http on 127.0.0.1, that
// the program's main window shows when MORVANE_APP_URL points at it. A dashboard (with a link
// to another site and a button that opens a window of its own origin), the three desktop
// settings pages, the page that window shows, and the note page, which sends a sectioned note to
// the record system through the desktop's bridge and shows which record system is open. Every
// page names itself in its title and in `window.webAppPage`, so a test or a person can tell where
// the view is.
//
// Its accounts: a login page (e-mail and password of a dev account) that sets an HttpOnly,
// SameSite=Lax session cookie and, inside the desktop application, shows the desktop's account
// status as "auth://status" reports it; a logout; and the desktop's activation path
// "/api/deradez/activate": GET "?brief=1" answers whether the page's session is signed in and as
// whom, POST {"code"} confirms a device code at the account-service peer it was given, under the
// session's account (an access token of that account, whose profile names it).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/account_service/account_service.hpp"

namespace morvane::devstack {

class WebAppPeer {
 public:
  // The address the dashboard's external link leads to (never fetched by the peer).
  static constexpr const char* external_link = "https://example.org/guide?a=1&b=2";

  // A dev account of the web app: test data, known to this peer only.
  struct Account {
    std::string email;
    std::string password;
    std::string org;
    std::string plan = "pro";
    std::string endpoint{};  // the account's dictation gateway, named by its profile; may be empty
  };
  static std::vector<Account> default_accounts();

  // Without an account service, device codes cannot be confirmed (the activation answers 503).
  explicit WebAppPeer(peers::AccountService* accounts = nullptr, std::vector<Account> dev_accounts = default_accounts());
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const { return server_.base_url(); }
  // The request targets served so far, in order.
  std::vector<std::string> requests() const;
  // The same with their methods, headers and bodies.
  std::vector<peers::RecordedRequest> recorded_requests() const;
  // Every request for this method and target gets this reply, ahead of the page's own route
  // (tests script the web app's answers).
  void script(std::string method, std::string target, peers::Reply reply);

  // The note page: a sectioned note with its record system, sent as "TRANSFER_NOTE" by the
  // button `transfer` (or `window.transferNote()`, which resolves to the response); the record
  // system that "GET_ACTIVE_EHR" found is shown in `ehr-indicator` and kept in
  // `window.activeEhr`; every message of the bridge is kept in `window.bridgeMessages`.
  static constexpr const char* note_path = "/note";

  // The user codes confirmed through the activation path, in order, with the account's e-mail.
  std::vector<std::pair<std::string, std::string>> confirmed() const;

 private:
  void add_note_page();
  void add_account_routes();
  std::optional<std::string> session_email(const peers::RecordedRequest& request) const;

  peers::AccountService server_;  // its plain-http server, with the web app's pages as routes
  peers::AccountService* accounts_;
  std::vector<Account> dev_accounts_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> sessions_;  // session id -> e-mail
  std::vector<std::pair<std::string, std::string>> confirmed_;
  int next_token_ = 1;
};

}  // namespace morvane::devstack
