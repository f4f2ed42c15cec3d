// devstack_peer URL_FILE: the dev stack on 127.0.0.1 for the Windows program's run under Wine: a
// gateway that answers every dictation with the dev stack's transcript and an account service
// that accepts the dev stack's token and holds a synchronised settings document (cue sounds
// off), which the program pulls into its settings file. Writes one line to URL_FILE (gateway URL, account URL,
// token, transcript, separated by tabs) and serves until it is ended.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "devstack/devstack.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: devstack_peer URL_FILE\n";
    return 2;
  }
  morvane::devstack::DevStack stack;
  stack.account().set_list("settings", 1, R"([{"sounds": false}])");
  {
    std::ofstream out(std::string(argv[1]) + ".part");
    out << stack.gateway_url() << "\t" << stack.account_url() << "\t" << stack.options().token << "\t"
        << stack.options().transcript << "\n";
  }
  // Whole or not at all: the reader waits for the file to appear.
  std::rename((std::string(argv[1]) + ".part").c_str(), argv[1]);
  for (;;) pause();
}
