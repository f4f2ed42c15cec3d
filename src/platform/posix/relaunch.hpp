#pragma once
// Restarting the program on this desktop. The framework's restart asks the relauncher and then
// ends the application as any exit does (the run events, the browser and its profile going with
// it); once the entry point has ended everything, it replaces the process by a fresh start of the
// same program with the same arguments. Starting the new process only after the old one has let
// go of everything keeps the single-instance slot from sending the new start back to the old.

#include <atomic>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvane::platform::posix {

class Relauncher {
 public:
  // `executable`: the program file ("/proc/self/exe" for this program); `args` the command line,
  // program name first.
  Relauncher(std::string executable, std::vector<std::string> args);
  // The framework's relauncher: notes the request.
  base::Status request();
  bool requested() const { return requested_.load(); }
  // Replaces the process when a restart was asked for; returns only when it was not, or when
  // the program cannot be started (with that error).
  base::Status exec_if_requested();

 private:
  std::string executable_;
  std::vector<std::string> args_;
  std::atomic<bool> requested_{false};
};

}  // namespace morvane::platform::posix
