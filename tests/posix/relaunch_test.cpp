#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/relaunch.hpp"

namespace morvane::platform::posix {
namespace {

// Runs `body` in a child process and answers its exit code.
int in_child(void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Relauncher, ReplacesTheProcessWithTheProgramAndItsArgumentsOnlyWhenAskedTo) {
  // Asked: the process becomes the program, which sees its arguments.
  EXPECT_EQ(in_child([] {
              Relauncher r("/bin/sh", {"sh", "-c", "exit $0", "7"});
              if (!r.request()) _exit(98);
              (void)r.exec_if_requested();
            }),
            7);
  // Not asked: nothing happens and the caller carries on.
  EXPECT_EQ(in_child([] {
              Relauncher r("/bin/sh", {"sh", "-c", "exit 7"});
              if (r.exec_if_requested()) _exit(5);
            }),
            5);
  Relauncher missing("/nonexistent/morvane", {"morvane"});
  auto st = missing.request();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full(), "cannot start /nonexistent/morvane: No such file or directory");
  EXPECT_FALSE(missing.requested());
}

}  // namespace
}  // namespace morvane::platform::posix
