#include "base/fs.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace morvane::fs {

#ifdef _WIN32
namespace {

base::Error errno_error(int code) { return base::Error::from_code(std::error_code(code, std::generic_category())); }

// The system's own text for a Win32 error code.
base::Error win_error(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len > 0 ? len : 0));
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buf) LocalFree(buf);
  if (text.empty()) text = fmt::format("system error {}", code);
  return base::Error(std::move(text));
}

base::Error last_error() { return win_error(GetLastError()); }

// A name nobody else will pick: temporaries of two writers of the same file must not collide.
std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    v = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ GetTickCount64();
  }
  return v;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  bool close() {
    const bool ok = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

}  // namespace

base::Result<std::string> read_file(const std::filesystem::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::fail(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::fail(errno_error(EISDIR));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return base::fail(last_error());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

base::Status replace_file(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Built from the wide name: a narrow conversion would fail for names outside the code page.
  const std::string suffix = fmt::format(".tmp-{:016x}", random_u64());
  const std::filesystem::path tmp =
      folder / (L"." + path.filename().wstring() + std::wstring(suffix.begin(), suffix.end()));

  Handle file(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::fail(last_error());

  auto fail_and_clean = [&](DWORD code) -> base::Status {
    if (file.valid()) file.close();
    DeleteFileW(tmp.c_str());
    return base::fail(win_error(code));
  };

  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD n = 0;
    if (!WriteFile(file.get(), p, chunk, &n, nullptr)) return fail_and_clean(GetLastError());
    p += n;
    left -= n;
  }
  if (!FlushFileBuffers(file.get())) return fail_and_clean(GetLastError());
  if (!file.close()) return fail_and_clean(GetLastError());

  // Write-through: the rename is on disk when the call returns.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(tmp.c_str());
    return base::fail(win_error(code));
  }
  return {};
}

#else
namespace {

base::Error errno_error(int code) { return base::Error::from_code(std::error_code(code, std::generic_category())); }

// A name nobody else will pick: temporaries of two writers of the same file must not collide.
std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof v) v ^= static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::time(nullptr));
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

#endif

base::Status create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return base::fail(base::Error::from_code(ec));
  // create_directories reports success for an existing non-folder on some library versions.
  if (!std::filesystem::is_directory(path, ec)) return base::fail(errno_error(ENOTDIR));
  return {};
}

std::string display(const std::filesystem::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace morvane::fs
