#pragma once
// The web-app peer: a small clinical web app of our own, served over http on 127.0.0.1, that
// the program's main window shows when MORVANE_APP_URL points at it. A dashboard (with a link
// to another site and a button that opens a window of its own origin), the three desktop
// settings pages, and the page that window shows. Every page names itself in its title and in
// `window.webAppPage`, so a test or a person can tell where the view is.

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

 private:
  peers::AccountService server_;  // its plain-http server, with the web app's pages as routes
};

}  // namespace morvane::devstack
