#pragma once
// A full disk for the tests: while one lives, this process cannot write a file beyond `bytes`
// (RLIMIT_FSIZE, with SIGXFSZ ignored so the write fails with EFBIG instead of ending the
// process). Tests run as root, so folder permissions cannot stand in for it.

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace morvane::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_limit_) == 0;
    rlimit small = old_limit_;
    small.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() {
    if (ok_) ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // The limit is in force.
  bool ok() const { return ok_; }

 private:
  void (*old_handler_)(int);
  rlimit old_limit_{};
  bool ok_ = false;
};

}  // namespace morvane::testing
