/*
 * Checks and notes a restart request, and later replaces the running process with the stored
 * program and arguments.
 */
#include "platform/posix/relaunch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvane::platform::posix {

Relauncher::Relauncher(std::string executable, std::vector<std::string> args)
    : executable_(std::move(executable)), args_(std::move(args)) {}

base::Status Relauncher::request() {
  if (access(executable_.c_str(), X_OK) != 0) return base::failf("cannot start {}: {}", executable_, std::strerror(errno));
  requested_ = true;
  return {};
}

base::Status Relauncher::exec_if_requested() {
  if (!requested_) return {};
  // The pointers borrow the stored strings' own buffers; execv needs the list closed by a null
  // pointer.
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(executable_.data());
  argv.push_back(nullptr);
  execv(executable_.c_str(), argv.data());
  // Reached only when execv has failed.
  return base::failf("restarting {}: {}", executable_, std::strerror(errno));
}

}  // namespace morvane::platform::posix
