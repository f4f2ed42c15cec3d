#pragma once
// One browser process and its debugging connection: Chromium started with
// --remote-debugging-pipe, protocol messages as NUL-terminated JSON texts on two inherited file
// descriptors (the browser reads fd 3 and writes fd 4). No debugging port is opened, so no other
// local process can reach the session. The profile is a fresh temporary folder, removed when the
// browser is gone.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace morvane::framework::chromium {

struct BrowserOptions {
  std::string executable = "chromium";  // looked up on PATH when it has no slash
  bool headless = true;
  std::vector<std::string> extra_args;
  bool show_browser_output = false;  // the browser's own stdout/stderr; off: /dev/null
};

// Removes the profile folders in `folder` that browsers which have ended left behind (their
// program was killed before it could remove them). Called before every start.
void remove_abandoned_profiles(const std::filesystem::path& folder);

// The browser's command line for `profile` (without the executable).
std::vector<std::string> browser_arguments(const BrowserOptions& options, const std::filesystem::path& profile);

class Browser {
 public:
  // A protocol answer: the "result" object, or the error's message.
  using Reply = std::function<void(base::Result<json::Value>)>;
  struct Handlers {
    // An event: method, params, session id ("" for the browser's own).
    std::function<void(const std::string&, const json::Value&, const std::string&)> event;
    // The connection ended (the browser exited, crashed or was killed).
    std::function<void()> gone;
  };

  static base::Result<std::unique_ptr<Browser>> launch(const BrowserOptions& options, Handlers handlers);
  ~Browser();  // asks the browser to close, kills it if it lingers, removes the profile

  // Sends a command; `reply` (when given) runs on the reader thread, with an error when the
  // browser goes first. Never blocks on the browser. False (and `reply` never runs) when the
  // browser has gone already, so that a caller holding a lock is not re-entered.
  bool send(std::string_view method, json::Value params, std::string_view session = {}, Reply reply = {});
  bool alive() const { return alive_.load(); }
  pid_t pid() const { return pid_; }
  // Ends the process abruptly (as a crash would).
  void kill_process();
  const std::filesystem::path& profile() const { return profile_; }

 private:
  Browser() = default;
  void reader_main();
  void writer_main();
  void mark_gone();

  Handlers handlers_;
  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::filesystem::path profile_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> reaped_{false};
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Reply> replies_;
  std::condition_variable out_cv_;
  std::deque<std::string> out_;
  bool closing_ = false;
  bool writing_ = false;  // a thread is writing to the pipe
  static constexpr std::size_t direct_write_limit = 64 * 1024;
  bool write_all(std::string_view msg);

  std::thread reader_;
  std::thread writer_;
};

}  // namespace morvane::framework::chromium
