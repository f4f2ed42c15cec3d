// Reading and whole-file replacement on POSIX systems (the Windows versions live with the Win32
// platform code).

#include "base/fs.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/uuid.hpp"

namespace morvane::fs {

namespace {

base::Error errno_error(int code) { return base::Error::from_code(std::error_code(code, std::generic_category())); }

// A name nobody else will pick: temporaries of two writers of the same file must not collide.
std::uint64_t random_u64() {
  std::uint64_t v = 0;
  base::secure_random(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the result reports a failed close (which can mean lost data on some systems).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::fail(errno_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return base::fail(errno_error(EISDIR));
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(errno_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Status replace_file(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::filesystem::path tmp =
      folder / fmt::format(".{}.tmp-{:016x}", path.filename().string(), random_u64());

  // New files are private to the user: several of them hold account data. A file that already
  // exists keeps the access it had.
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return base::fail(errno_error(errno));

  auto fail_and_clean = [&](int code) -> base::Status {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmp.c_str());
    return base::fail(errno_error(code));
  };

  // open() applied the umask; an existing file's mode is restored exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail_and_clean(errno);

  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    auto n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_clean(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail_and_clean(errno);
  if (fd.close() != 0) return fail_and_clean(errno);

  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    ::unlink(tmp.c_str());
    return base::fail(base::Error::from_code(ec));
  }

  // Make the rename itself durable; the new contents are already in place either way.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace morvane::fs
