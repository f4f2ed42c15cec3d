#pragma once
// Runs a program as a child process with the given environment and standard input, and collects
// its exit code and both outputs.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::testing {

struct ChildResult {
  int exit_code = -1;  // -1: killed or did not end
  std::string out;
  std::string err;
};

// Writes all of `input`, closes the child's standard input and waits for its end.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& input);

// A child that runs while the test talks to it: its standard input stays open until finish().
class RunningChild {
 public:
  RunningChild(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  void send(std::string_view text);
  // Reads the outputs until standard output (or error) holds `needle` after what earlier waits
  // found, or a safety net of 60 s ran out; true when found.
  bool wait_out(std::string_view needle) { return wait_for(needle, false); }
  bool wait_err(std::string_view needle) { return wait_for(needle, true); }
  // Closes standard input, reads both outputs to their end and waits for the child.
  ChildResult finish();
  const ChildResult& so_far() const { return result_; }

 private:
  bool wait_for(std::string_view needle, bool err);
  // Reads what is there within `wait`; false once both outputs have ended.
  bool pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int in_ = -1;
  int fds_[2] = {-1, -1};
  std::size_t seen_[2] = {0, 0};
  ChildResult result_;
};

}  // namespace morvane::testing
