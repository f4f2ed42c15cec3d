#pragma once
// Runs a piece of a test in a forked child with its own environment, standard output and
// standard error (captured through files), so that process-wide state (the installed logger,
// the panic hook, std::terminate) and exit codes can be observed.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace morvane::test {

struct ChildResult {
  int exit_code = -1;  // -1: killed by a signal
  std::string out;
  std::string err;
};

// `env`: variables to set (a value) or unset (nullopt) in the child before `body` runs.
inline ChildResult run_child(const std::function<int()>& body,
                             const std::map<std::string, std::optional<std::string>>& env = {}) {
  char dir_template[] = "/tmp/morvane-child-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(dir_template);
  const auto out_path = dir / "out";
  const auto err_path = dir / "err";
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return ChildResult{-1, "", "fork failed"};
  if (pid == 0) {
    if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr)) std::_Exit(127);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    int code = 126;
    try {
      code = body();
    } catch (...) {
      code = 125;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  ChildResult r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace morvane::test
