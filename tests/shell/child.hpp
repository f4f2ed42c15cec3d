#pragma once
// Runs a program as a child process with the given environment and standard input, and collects
// its exit code and both outputs.

#include <string>
#include <vector>

namespace morvane::testing {

struct ChildResult {
  int exit_code = -1;  // -1: killed or did not end
  std::string out;
  std::string err;
};

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& input);

}  // namespace morvane::testing
