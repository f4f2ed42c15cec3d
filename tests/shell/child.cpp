/*
 * Runs a program as a child process for tests, with pipes on its three standard streams. The
 * constructor starts it, send writes to its input, and pump collects output into result_, which
 * wait_for searches and finish returns. Both of these read through pump, so output taken while
 * waiting is still in the final result. finish closes the input, so send does nothing after it.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace morvane::testing {

RunningChild::RunningChild(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies lose the flag and
  // stay open. A child that inherited in[1] would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  fds_[0] = out[0];
  fds_[1] = err[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn failed");
  }
  // Writing to a child that has exited then returns an error instead of ending the test process.
  signal(SIGPIPE, SIG_IGN);
}

RunningChild::~RunningChild() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    (void)finish();
  }
  for (int fd : {in_, fds_[0], fds_[1]})
    if (fd >= 0) close(fd);
}

void RunningChild::send(std::string_view text) {
  if (in_ >= 0) (void)!write(in_, text.data(), text.size());
}

// False means that both streams have ended; a timeout gives true, so callers need their own
// deadline.
bool RunningChild::pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (fds_[0] < 0 && fds_[1] < 0) return false;
  if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    char buf[4096];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n <= 0) {
      close(fds_[i]);
      fds_[i] = -1;
    } else {
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

bool RunningChild::wait_for(std::string_view needle, bool err) {
  const int i = err ? 1 : 0;
  const std::string& text = err ? result_.err : result_.out;
  // A safety net against a child that never says it, not a measurement.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (auto at = text.find(needle, seen_[i]); at != std::string::npos) {
      // The next search of this stream starts after this match, so one line cannot satisfy two
      // waits.
      seen_[i] = at + needle.size();
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline || !pump(std::chrono::milliseconds(200))) return false;
  }
}

ChildResult RunningChild::finish() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  if (pid_ < 0) return result_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && pump(std::chrono::milliseconds(200))) {
  }
  // A stream still open here means the deadline passed, and without the kill waitpid could block
  // forever.
  if (fds_[0] >= 0 || fds_[1] >= 0) kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
  return result_;
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& input) {
  RunningChild child(program, args, env);
  child.send(input);
  return child.finish();
}

}  // namespace morvane::testing
