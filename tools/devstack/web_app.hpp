#pragma once
// The web-app peer: a small clinical web app of our own, served over http on 127.0.0.1, that
// the program's main window shows when MORVANE_APP_URL points at it. A dashboard (with a link
// to another site and a button that opens a window of its own origin), the three desktop
// settings pages, the page that window shows, and the note page, which sends a sectioned note to
// the record system through the desktop's bridge and shows which record system is open. Every
// page names itself in its title and in `window.webAppPage`, so a test or a person can tell where
// the view is.

#include <string>
#include <vector>

#include "peers/account_service/account_service.hpp"

namespace morvane::devstack {

class WebAppPeer {
 public:
  // The address the dashboard's external link leads to (never fetched by the peer).
  static constexpr const char* external_link = "https://example.org/guide?a=1&b=2";

  WebAppPeer();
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

 private:
  void add_note_page();

  peers::AccountService server_;  // its plain-http server, with the web app's pages as routes
};

}  // namespace morvane::devstack
