/*
 * Gives one process per user and application the slot and passes later launches to it. acquire
 * decides by a non-blocking lock on a file: the winner binds a socket and starts a thread that
 * serves connections, while the loser calls hand_over and gets false once its message is
 * acknowledged. The lock must be held before the socket file is touched, and the destructor gives
 * it up after removing that file. State's fields are set before the thread starts and stay
 * unchanged until it is joined, so they need no mutex.
 */
#include "platform/posix/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/json.hpp"
#include "base/unicode.hpp"

namespace morvane::platform::posix {

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long either side waits for the other: a peer that stalls longer is given up on.
constexpr auto peer_wait = std::chrono::seconds(5);
constexpr char acknowledgement = '\x01';

base::Error os_error(std::string_view what) { return base::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// Sole owner of a descriptor, with -1 meaning none. Moving leaves -1 behind, so a descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Texts that are not UTF-8 travel with their bad bytes replaced.
std::string as_text(std::string_view s) {
  if (unicode::is_valid_utf8(s)) return std::string(s);
  return unicode::utf16_to_utf8_lossy(unicode::utf8_to_utf16_lossy(s));
}

// A name fit for a file: the application id's letters, digits, dots, dashes and underscores.
std::string file_safe(std::string_view id) {
  // Works on bytes: "my app/é" becomes "my_app___", the last letter being two bytes in UTF-8. With
  // slashes replaced, the id cannot lead into another folder.
  std::string out;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    out += ok ? c : '_';
  }
  return out.empty() ? std::string("app") : out;
}

bool fill_address(sockaddr_un& addr, const fsys::path& path) {
  const std::string& p = path.native();
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // One byte must remain for the terminating zero left by memset: with Linux's 108-byte sun_path
  // the longest path is 107 bytes.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return true;
}

// The user id of the process at the other end of a connected Unix-domain socket.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// The result is not negative, because poll takes a negative timeout as waiting for ever. A
// deadline already past gives 0, a check without waiting.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The deadline covers all n bytes together, so a peer that sends them one by one gains no extra
// time. Fails on a timeout, an error or a connection closed early.
bool read_exact(int fd, char* out, std::size_t n, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::recv(fd, out + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; SIGPIPE would by default end the
    // process.
    ssize_t k = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

Fd unix_socket() { return Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

}  // namespace

std::string encode_launch_message(const SecondLaunch& launch) {
  json::Writer w;
  w.begin_object().key("args").begin_array();
  for (const auto& a : launch.args) w.string(as_text(a));
  w.end_array().member("cwd", as_text(launch.cwd)).end_object();
  std::string body = w.take();
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  // Highest byte first: a body of 300 bytes is preceded by 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out + body;
}

std::optional<SecondLaunch> decode_launch_message(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* args = value->find("args");
  const json::Value* cwd = value->find("cwd");
  if (!args || !args->is_array() || !cwd || !cwd->is_string()) return std::nullopt;
  SecondLaunch out;
  // One argument that is not a string rejects the whole message, so no partial command line is
  // passed on.
  for (const auto& a : args->as_array()) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.as_string());
  }
  out.cwd = cwd->as_string();
  return out;
}

// For the id "my app" and user 1000 the name is "my_app.1000.instance"; acquire adds ".lock" for
// the lock file.
fsys::path PosixSingleInstance::socket_path(const fsys::path& folder, std::string_view app_id) {
  return folder / fmt::format("{}.{}.instance", file_safe(app_id), ::getuid());
}

struct PosixSingleInstance::State {
  // Declared first so that it is closed last: members are destroyed in reverse order.
  Fd lock;
  Fd listener;
  Fd wake_read;
  Fd wake_write;
  fsys::path socket;
  std::thread thread;
  std::function<void(SecondLaunch)> callback;

  // Takes one launch from an accepted connection of the same user and acknowledges it.
  void serve(Fd conn) const {
    auto uid = peer_uid(conn.get());
    if (!uid || *uid != ::getuid()) return;
    const auto deadline = Clock::now() + peer_wait;
    char head[4];
    if (!read_exact(conn.get(), head, sizeof head, deadline)) return;
    std::uint32_t n = 0;
    // The cast stops bytes from 0x80 up from sign-extending over the higher bits. 00 00 01 2C
    // gives 1 * 256 + 44 = 300.
    for (char c : head) n = (n << 8) | static_cast<unsigned char>(c);
    // Checked before the body is allocated, so a header alone cannot demand more than 1 MiB.
    if (n > max_launch_message) return;
    std::string body(n, '\0');
    if (!read_exact(conn.get(), body.data(), n, deadline)) return;
    auto launch = decode_launch_message(body);
    if (!launch) return;
    (void)write_all(conn.get(), std::string_view(&acknowledgement, 1));
    // The acknowledgement has been sent by now, so the other process does not wait for the
    // callback. The callback runs on the listening thread, and further launches wait until it
    // returns.
    if (callback) callback(std::move(*launch));
  }

  void listen_loop() const {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // Anything on the wake pipe ends the loop, even when a connection is waiting too.
      if (r < 0 || (fds[1].revents != 0)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) serve(std::move(conn));
    }
  }
};

PosixSingleInstance::PosixSingleInstance(fsys::path folder)
    : folder_(std::move(folder)), state_(std::make_unique<State>()) {}

// Must not run on the listening thread, for instance from the callback, because a thread cannot
// join itself.
PosixSingleInstance::~PosixSingleInstance() {
  if (state_->wake_write) (void)!::write(state_->wake_write.get(), "x", 1);
  if (state_->thread.joinable()) state_->thread.join();
  // The socket file goes before the lock, so that no later launch finds a lock-free slot whose
  // socket is still ours.
  if (state_->listener) {
    // The listener is set only in an instance that won the slot, so one that handed over leaves
    // the winner's socket file alone. The lock file stays on disk: removing it could let two
    // processes lock different files of the same name.
    std::error_code ec;
    fsys::remove(state_->socket, ec);
  }
}

namespace {

// Hands `self` to the instance holding the lock: it may still be binding its socket, so a
// refused or missing socket is tried again until the wait is over.
base::Status hand_over(const fsys::path& socket, const SecondLaunch& self) {
  sockaddr_un addr{};
  if (!fill_address(addr, socket)) return base::failf("the single-instance socket path is too long: {}", socket.string());
  const auto deadline = Clock::now() + peer_wait;
  const std::string message = encode_launch_message(self);
  for (;;) {
    Fd fd = unix_socket();
    if (!fd) return base::fail(os_error("creating a socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      auto uid = peer_uid(fd.get());
      if (!uid || *uid != ::getuid())
        return base::failf("the single-instance socket {} belongs to another user", socket.string());
      if (!write_all(fd.get(), message)) return base::fail(os_error("handing the launch to the running instance"));
      char ack = 0;
      if (!read_exact(fd.get(), &ack, 1, deadline) || ack != acknowledgement)
        return base::fail("the running instance did not answer");
      return {};
    }
    // Refused means a file nobody listens on, ENOENT no file yet; other errors will not pass by
    // waiting. With 20 ms between tries, 5 seconds allow at most about 250.
    if ((errno != ECONNREFUSED && errno != ENOENT) || Clock::now() >= deadline)
      return base::fail(os_error(fmt::format("reaching the running instance at {}", socket.string())));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

base::Result<bool> PosixSingleInstance::acquire(std::string_view app_id, const SecondLaunch& self,
                                                std::function<void(SecondLaunch)> on_second_launch) {
  if (state_->lock) return base::fail("the single-instance slot is claimed already");
  std::error_code ec;
  if (!fsys::is_directory(folder_, ec)) {
    fsys::create_directories(folder_, ec);
    if (ec) return base::failf("creating {}: {}", folder_.string(), ec.message());
    ::chmod(folder_.c_str(), 0700);
  }
  const fsys::path socket = socket_path(folder_, app_id);
  fsys::path lock_path = socket;
  lock_path += ".lock";

  // O_NOFOLLOW refuses a symbolic link in the lock's place. O_CLOEXEC matters when the program
  // restarts by exec: an inherited descriptor would keep the lock, and the new start would find
  // the slot taken.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return base::fail(os_error(fmt::format("opening {}", lock_path.string())));
  struct stat st{};
  // The owner is read from the open descriptor, so the file checked is the file locked.
  if (::fstat(lock.get(), &st) != 0 || st.st_uid != ::getuid())
    return base::failf("the single-instance lock {} belongs to another user", lock_path.string());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::fail(os_error(fmt::format("locking {}", lock_path.string())));
    if (auto handed = hand_over(socket, self); !handed) return base::fail(std::move(handed).error());
    return false;
  }

  // The lock is ours: whatever socket file lies there was left by an instance that has ended.
  sockaddr_un addr{};
  if (!fill_address(addr, socket)) return base::failf("the single-instance socket path is too long: {}", socket.string());
  // bind fails on a path that exists, so a leftover file has to go first.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return base::fail(os_error(fmt::format("removing {}", socket.string())));
  Fd listener = unix_socket();
  if (!listener) return base::fail(os_error("creating a socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail(os_error(fmt::format("binding {}", socket.string())));
  // Only the user may connect. Nobody can before it listens, so the rights are set in time.
  if (::chmod(socket.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
    ::unlink(socket.c_str());
    return base::fail(os_error(fmt::format("listening on {}", socket.string())));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::unlink(socket.c_str());
    return base::fail(os_error("creating a pipe"));
  }
  // Until here the lock and the listener are locals, so an early return closes them and frees the
  // slot.
  state_->lock = std::move(lock);
  state_->listener = std::move(listener);
  state_->wake_read = Fd(wake[0]);
  state_->wake_write = Fd(wake[1]);
  state_->socket = socket;
  state_->callback = std::move(on_second_launch);
  // Launches are taken on a thread of their own, whatever the application's threads are doing.
  state_->thread = std::thread([state = state_.get()] { state->listen_loop(); });
  return true;
}

}  // namespace morvane::platform::posix
