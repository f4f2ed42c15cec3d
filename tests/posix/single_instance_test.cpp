// One instance per user through the lock and the socket: claims, hand-overs with any content,
// a dead instance's socket taken over, and peers that are not a launch of the same user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/posix/single_instance.hpp"
#include "shell/temp_dir.hpp"

namespace morvane::platform::posix {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view app = "ai.morvane.deradez";

// The launches a first instance was handed, as they arrive on its listener's thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> got;
  // The callback keeps a pointer to this inbox and runs on the listener's thread, so the inbox
  // must outlive the instance. The tests declare it first, so it is destroyed last.
  std::function<void(SecondLaunch)> callback() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(mu);
      got.push_back(std::move(l));
      cv.notify_all();
    };
  }
  // True as soon as `n` launches are in, even if more follow; a test that wants an exact number
  // must check size() as well.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// A raw connection to the first instance's socket.
int connect_to(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and the last byte is left alone, so the path always ends in a zero.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(PosixSingleInstance, TheFirstClaimsAndALaterLaunchHandsOverWhateverItCarries) {
  shell::testing::TempDir dir;
  Inbox inbox;
  PosixSingleInstance first(dir.path / "run");
  auto claimed = first.acquire(app, {{"morvane"}, "/"}, inbox.callback());
  ASSERT_TRUE(claimed) << claimed.error().full();
  EXPECT_TRUE(*claimed);
  const auto socket = PosixSingleInstance::socket_path(dir.path / "run", app);
  struct stat st{};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the user may connect";

  // Hostile or broken arguments are only carried: quotes, control characters, a frame-sized
  // length, bytes that are not UTF-8 (replaced), nothing is read or run.
  const SecondLaunch hostile{{"morvane", "--hidden", "morvane-deradez://x?a=1&b=\"2\"", "$(rm -rf /)\n;|",
                              std::string("\x00\x00\x10\x00", 4), "bad\xff"},
                             "/tmp/a dir"};
  PosixSingleInstance second(dir.path / "run");
  auto again = second.acquire(app, hostile, [](SecondLaunch) { ADD_FAILURE() << "the second never listens"; });
  ASSERT_TRUE(again) << again.error().full();
  // A successful result holding false means that another instance has the slot and took the
  // launch; an error would be a failed result instead.
  EXPECT_FALSE(*again);
  ASSERT_TRUE(inbox.wait_for(1));
  // The explicit length 4 is needed because a plain literal would end at its first zero byte. The
  // lone 0xff is not valid UTF-8 and arrives as EF BF BD, the replacement character U+FFFD.
  EXPECT_THAT(inbox.got[0].args, ElementsAre("morvane", "--hidden", "morvane-deradez://x?a=1&b=\"2\"", "$(rm -rf /)\n;|",
                                             std::string("\x00\x00\x10\x00", 4), "bad\xEF\xBF\xBD"));
  EXPECT_EQ(inbox.got[0].cwd, "/tmp/a dir");

  // Another application of the same user has a slot of its own.
  PosixSingleInstance other(dir.path / "run");
  // The first instance still holds its own slot here. value_or(false) makes an error fail the test
  // just as a refused claim does.
  EXPECT_EQ(other.acquire("ai.other.app", {{"x"}, "/"}, {}).value_or(false), true);
}

TEST(PosixSingleInstance, AnEndedInstanceLeavesTheSlotToTheNextAndItsStaleSocketIsTakenOver) {
  shell::testing::TempDir dir;
  const auto socket = PosixSingleInstance::socket_path(dir.path, app);
  {
    PosixSingleInstance first(dir.path);
    ASSERT_TRUE(first.acquire(app, {{"morvane"}, "/"}, {}).value_or(false));
  }
  EXPECT_FALSE(std::filesystem::exists(socket)) << "an orderly end removes the socket";

  // An instance that died left its socket file behind (bound, no one listening) and its lock free.
  pid_t pid = fork();
  if (pid == 0) {
    PosixSingleInstance dying(dir.path);
    // _exit() skips the destructor that would remove the socket file, while the kernel closes the
    // descriptors. The exit code tells the parent whether the claim had worked.
    _exit(dying.acquire(app, {{"morvane"}, "/"}, {}).value_or(false) ? 0 : 1);  // no destructor runs
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Without the leftover file the rest of the test would pass without showing anything about stale
  // sockets.
  ASSERT_TRUE(std::filesystem::exists(socket)) << "the dead instance's socket is still there";

  Inbox inbox;
  PosixSingleInstance next(dir.path);
  auto claimed = next.acquire(app, {{"morvane"}, "/"}, inbox.callback());
  ASSERT_TRUE(claimed) << claimed.error().full();
  EXPECT_TRUE(*claimed) << "a stale socket does not make a start believe another runs";
  PosixSingleInstance later(dir.path);
  // The expected answer is false, so value_or(true) makes an error fail the check instead of
  // passing as a hand-over.
  EXPECT_EQ(later.acquire(app, {{"morvane", "again"}, "/w"}, {}).value_or(true), false);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_THAT(inbox.got[0].args, ElementsAre("morvane", "again"));
}

TEST(PosixSingleInstance, WhatIsNotALaunchOfTheSameUserIsDroppedAndTheListenerGoesOn) {
  shell::testing::TempDir dir;
  Inbox inbox;
  PosixSingleInstance first(dir.path);
  ASSERT_TRUE(first.acquire(app, {{"morvane"}, "/"}, inbox.callback()).value_or(false));
  const auto socket = PosixSingleInstance::socket_path(dir.path, app);

  // Closing the write side tells the listener that no more bytes will come, while the socket can
  // still receive. recv then gives 0 on a close or -1 on an error; 1 would be an acknowledgement.
  auto send_raw = [&](std::string bytes) {
    int fd = connect_to(socket);
    ASSERT_GE(fd, 0);
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << "no acknowledgement for what is not a launch";
    ::close(fd);
  };
  // Puts the body's length in front as four bytes, highest first: "not json" has 8 bytes, so its
  // head is 00 00 00 08.
  auto framed = [](std::string body) {
    auto n = static_cast<std::uint32_t>(body.size());
    std::string head{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
    return head + body;
  };
  send_raw(framed("not json"));
  // These three are valid JSON of the wrong shape: `args` is a string, then an array holding a
  // number, then `cwd` is missing.
  send_raw(framed(R"({"args": "morvane", "cwd": "/"})"));
  send_raw(framed(R"({"args": [1], "cwd": "/"})"));
  send_raw(framed(R"({"args": []})"));
  // The head announces 2147483647 bytes and only two follow.
  send_raw(std::string("\x7f\xff\xff\xff", 4) + "{}");  // far beyond the largest message
  // Ten bytes are the 4-byte head and 6 of the 24 body bytes it announces.
  send_raw(framed(R"({"args": [], "cwd": "/"})").substr(0, 10));  // cut short

  // Only root can switch to another user, so other runs skip this part. The modes are opened up so
  // that file permissions do not stop the connection and the refusal has to come from the
  // listener.
  if (::geteuid() == 0) {
    // Another user who could reach the socket is still not heard.
    ::chmod(dir.path.c_str(), 0755);
    ::chmod(socket.c_str(), 0666);
    pid_t pid = fork();
    if (pid == 0) {
      if (::setuid(65534) != 0) _exit(3);
      int fd = connect_to(socket);
      if (fd < 0) _exit(4);
      // The message is well formed, so the sender's user is the only thing left to refuse it for.
      const std::string msg = encode_launch_message({{"intruder"}, "/"});
      (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
      char ack = 0;
      // 0 means no acknowledgement came and 1 that one did; 3 and 4 above mark a failed user
      // switch or connection, so a broken setup does not pass as a refusal.
      _exit(::recv(fd, &ack, 1, 0) == 1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  PosixSingleInstance second(dir.path);
  EXPECT_EQ(second.acquire(app, {{"morvane", "real"}, "/"}, {}).value_or(true), false);
  ASSERT_TRUE(inbox.wait_for(1));
  // The bad messages were sent before the real launch, so a count of one shows that none of them
  // reached the callback.
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_THAT(inbox.got[0].args, ElementsAre("morvane", "real"));
}

TEST(PosixSingleInstance, ASocketPathTooLongForTheSystemFailsClearly) {
  shell::testing::TempDir dir;
  // 120 characters are fine for a directory name, but already more than the 108 bytes that Linux
  // allows for a whole socket path.
  auto deep = dir.path / std::string(120, 'd');
  PosixSingleInstance first(deep);
  auto r = first.acquire(app, {{"morvane"}, "/"}, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().full(), ::testing::HasSubstr("the single-instance socket path is too long: "));
}

}  // namespace
}  // namespace morvane::platform::posix
