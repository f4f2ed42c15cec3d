// Serves the web-app peer on 127.0.0.1 until standard input ends (or Enter is pressed), and
// prints the address to give the program as MORVANE_APP_URL.

#include <iostream>
#include <string>

#include "devstack/web_app.hpp"

int main() {
  morvane::devstack::WebAppPeer peer;
  std::cout << "MORVANE_APP_URL=" << peer.url() << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
