#include "framework/chromium/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"

extern char** environ;

namespace morvane::framework::chromium {

namespace {
constexpr std::string_view target = "morvane_deradez_desktop::shell";

// A pipe end moved above the descriptors the child gets, so that dup2 onto 3 or 4 never meets it.
int high_fd(int fd) {
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}
}  // namespace

std::vector<std::string> browser_arguments(const BrowserOptions& options, const std::filesystem::path& profile) {
  std::vector<std::string> args;
  if (options.headless) args.emplace_back("--headless=new");
  // The sandbox cannot start as root; everywhere else it stays on.
  if (geteuid() == 0) args.emplace_back("--no-sandbox");
  for (const char* a : {"--remote-debugging-pipe", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--disable-quic", "--disable-extensions", "--password-store=basic", "--use-mock-keychain"})
    args.emplace_back(a);
  args.push_back("--user-data-dir=" + profile.string());
  for (auto& a : options.extra_args) args.push_back(a);
  args.emplace_back("about:blank");
  return args;
}

void remove_abandoned_profiles(const std::filesystem::path& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (!it->path().filename().string().starts_with("morvane-browser-")) continue;
    // A running browser holds a lock that names its process ("host-pid"). A folder whose
    // browser is gone was left by a program that could not clean up (killed): its lock names a
    // process that has ended, or the browser removed the lock as it ended. A folder without a
    // lock that changed within the last minute may belong to a browser that is starting.
    auto target = std::filesystem::read_symlink(it->path() / "SingletonLock", ec);
    if (ec) {
      ec.clear();
      auto changed = std::filesystem::last_write_time(it->path(), ec);
      if (!ec && std::filesystem::file_time_type::clock::now() - changed > std::chrono::minutes(1))
        std::filesystem::remove_all(it->path(), ec);
      ec.clear();
      continue;
    }
    auto text = target.string();
    auto dash = text.rfind('-');
    if (dash == std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(text.c_str() + dash + 1));
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(it->path(), ec);
    ec.clear();
  }
}

base::Result<std::unique_ptr<Browser>> Browser::launch(const BrowserOptions& options, Handlers handlers) {
  // A write to a browser that has just died must fail, not end this process.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Browser> b(new Browser());
  b->handlers_ = std::move(handlers);
  remove_abandoned_profiles(std::filesystem::temp_directory_path());
  std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-browser-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return base::failf("creating the browser profile folder: {}", std::strerror(errno));
  b->profile_ = tmpl;

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return base::failf("creating the browser pipe: {}", std::strerror(errno));
  int child_reads = high_fd(in[0]), host_writes = high_fd(in[1]);
  int host_reads = high_fd(out[0]), child_writes = high_fd(out[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, child_reads, 3);
  posix_spawn_file_actions_adddup2(&fa, child_writes, 4);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!options.show_browser_output) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: a terminal's Ctrl+C reaches us, and we end the browser ourselves.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> args = browser_arguments(options, b->profile_);
  std::vector<char*> argv;
  std::string exe = options.executable;
  argv.push_back(exe.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(child_reads);
  close(child_writes);
  if (rc != 0) {
    close(host_reads);
    close(host_writes);
    std::error_code ec;
    std::filesystem::remove_all(b->profile_, ec);
    b->alive_ = false;
    b->reaped_ = true;
    return base::failf("starting {}: {}", options.executable, std::strerror(rc));
  }
  b->pid_ = pid;
  fcntl(host_writes, F_SETFL, fcntl(host_writes, F_GETFL) | O_NONBLOCK);
  b->to_browser_ = host_writes;
  b->from_browser_ = host_reads;
  b->reader_ = std::thread([p = b.get()] { base::catch_panics([p] { p->reader_main(); }); });
  b->writer_ = std::thread([p = b.get()] { base::catch_panics([p] { p->writer_main(); }); });
  return b;
}

bool Browser::send(std::string_view method, json::Value params, std::string_view session, Reply reply) {
  json::Writer w;
  std::unique_lock lock(mu_);
  if (!alive_) return false;
  std::uint64_t id = next_id_++;
  w.begin_object().member("id", id).member("method", method).key("params").value(params);
  if (!session.empty()) w.member("sessionId", session);
  w.end_object();
  if (reply) replies_.emplace(id, std::move(reply));
  std::string text = w.take();
  text.push_back('\0');
  // A small message with nothing queued goes out from this thread at once (a pipe with room takes
  // it without waiting), sparing a page's answer the hop to the writer thread; anything else
  // queues for the writer.
  if (out_.empty() && !writing_ && text.size() <= direct_write_limit) {
    writing_ = true;
    lock.unlock();
    // The pipe does not block: what it cannot take now goes to the writer thread, first in line.
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(to_browser_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    lock.lock();
    writing_ = false;
    if (done < text.size()) out_.push_front(text.substr(done));
    bool more = !out_.empty();
    lock.unlock();
    if (more) out_cv_.notify_one();
    return true;
  }
  out_.push_back(std::move(text));
  lock.unlock();
  out_cv_.notify_one();
  return true;
}

bool Browser::write_all(std::string_view msg) {
  std::size_t done = 0;
  while (done < msg.size()) {
    ssize_t n = write(to_browser_, msg.data() + done, msg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Full: wait until the browser reads, a little at a time so that an ending host is seen.
      pollfd pfd{to_browser_, POLLOUT, 0};
      if (poll(&pfd, 1, 100) < 0 && errno != EINTR) return false;
      if (stop_) return false;
      continue;
    }
    if (n <= 0) return false;  // the reader sees the end too
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Browser::writer_main() {
  for (;;) {
    std::string msg;
    {
      std::unique_lock lock(mu_);
      out_cv_.wait(lock, [&] { return closing_ || (!out_.empty() && !writing_); });
      if (out_.empty() || writing_) return;
      msg = std::move(out_.front());
      out_.pop_front();
      writing_ = true;
    }
    bool ok = write_all(msg);
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    out_cv_.notify_all();
    if (!ok) return;
  }
}

void Browser::reader_main() {
  std::string buf;
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    // Polled with a time-out: a helper process of the browser may keep the pipe open after the
    // browser itself is gone, and the destructor must still get this thread back.
    pollfd pfd{from_browser_, POLLIN, 0};
    int ready = poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (stop_) break;
      continue;
    }
    ssize_t n = read(from_browser_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t scan_from = buf.size();
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t i = scan_from; i < buf.size(); ++i) {
      if (buf[i] != '\0') continue;
      std::string_view text(buf.data() + start, i - start);
      start = i + 1;
      auto msg = json::parse(text);
      if (!msg || !msg->is_object()) {
        log::warn(target, "browser sent an unreadable message");
        continue;
      }
      if (auto* id = msg->find("id"); id && id->is_integer()) {
        Reply reply;
        {
          std::lock_guard lock(mu_);
          auto it = replies_.find(id->as_u64());
          if (it != replies_.end()) {
            reply = std::move(it->second);
            replies_.erase(it);
          }
        }
        if (!reply) continue;
        if (auto* err = msg->find("error")) {
          auto* m = err->is_object() ? err->find("message") : nullptr;
          reply(base::fail(m && m->is_string() ? m->as_string() : std::string("protocol error")));
        } else {
          auto* r = msg->find("result");
          reply(r ? *r : json::Value::object());
        }
        continue;
      }
      auto* method = msg->find("method");
      if (!method || !method->is_string() || !handlers_.event) continue;
      auto* params = msg->find("params");
      auto* session = msg->find("sessionId");
      static const json::Value empty = json::Value::object();
      handlers_.event(method->as_string(), params ? *params : empty,
                      session && session->is_string() ? session->as_string() : std::string());
    }
    buf.erase(0, start);
  }
  mark_gone();
}

void Browser::mark_gone() {
  std::map<std::uint64_t, Reply> pending;
  {
    std::lock_guard lock(mu_);
    if (!alive_.exchange(false)) return;
    pending.swap(replies_);
    closing_ = true;
  }
  out_cv_.notify_all();
  for (auto& [_, r] : pending)
    if (r) r(base::fail("the browser has gone"));
  if (handlers_.gone) handlers_.gone();
}

void Browser::kill_process() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

Browser::~Browser() {
  if (alive_) send("Browser.close", json::Value::object());
  // A browser that does not close within a few seconds is ended. Its end is only looked at here,
  // not collected: while it is not collected, its process group cannot pass to another program.
  bool exited = reaped_.load();
  for (int i = 0; i < 300 && !exited && pid_ > 0; ++i) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
      exited = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ > 0 && !reaped_) {
    // The helpers of a browser that crashed or was killed outlive it and go on writing into its
    // profile: the whole group ends with it (it was started as its group's leader).
    ::kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  reaped_ = true;
  stop_ = true;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  out_cv_.notify_all();
  if (to_browser_ >= 0) close(to_browser_);  // ends a writer stuck on a full pipe
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  if (from_browser_ >= 0) close(from_browser_);
  // The folder is removed once nothing writes into it any more: a helper ended in the middle
  // of a write may still add a file after a first pass.
  std::error_code ec;
  for (int i = 0; i < 100 && !profile_.empty(); ++i) {
    std::filesystem::remove_all(profile_, ec);
    if (!std::filesystem::exists(profile_, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace morvane::framework::chromium
