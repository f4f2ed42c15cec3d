// Serves the web-app peer on 127.0.0.1, with an account-service peer whose device codes its
// pages confirm, until standard input ends (or Enter is pressed). Prints the addresses to give
// the program as MORVANE_APP_URL and MORVANE_ACCOUNT_URL, and the dev accounts to log in with.

#include <iostream>
#include <string>

#include "devstack/web_app.hpp"

int main() {
  morvane::peers::AccountService accounts;
  morvane::devstack::WebAppPeer peer(&accounts);
  std::cout << "MORVANE_APP_URL=" << peer.url() << std::endl;
  std::cout << "MORVANE_ACCOUNT_URL=" << accounts.base_url() << std::endl;
  for (const auto& a : morvane::devstack::WebAppPeer::default_accounts()) {
    std::cout << "dev account: " << a.email << " / " << a.password << std::endl;
  }
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
