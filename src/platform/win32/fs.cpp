// Reading and whole-file replacement on Windows: the base file layer's Win32 side.

#include "base/fs.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include <windows.h>

#include "base/uuid.hpp"

namespace morvane::fs {

namespace {

// Carries a C errno value through the standard generic category, for failures described by errno
// and not by a Win32 code.
base::Error errno_error(int code) { return base::Error::from_code(std::error_code(code, std::generic_category())); }

// The system's own text for a Win32 error code.
base::Error win_error(DWORD code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call allocate the text and store its address in
  // `buf`, hence the cast of a pointer to a pointer. That memory belongs to this function until
  // LocalFree.
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    // The first conversion only measures the UTF-8 length and the second fills the string. Passing
    // `n` explicitly keeps a terminating NUL out of the count.
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len > 0 ? len : 0));
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buf) LocalFree(buf);
  // Codes the system has no text for still give a readable message, such as "system error 12345".
  if (text.empty()) text = fmt::format("system error {}", code);
  return base::Error(std::move(text));
}

base::Error last_error() { return win_error(GetLastError()); }

// A name nobody else will pick: temporaries of two writers of the same file must not collide.
std::uint64_t random_u64() {
  std::uint64_t v = 0;
  base::secure_random(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return v;
}

// Owns one file handle and treats both null and INVALID_HANDLE_VALUE as empty, since CreateFileW
// reports failure with the latter. It can be neither copied nor moved, so exactly one object
// closes the handle.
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
  // Closes early so that the caller can see a failure, which the destructor would swallow. The
  // handle is marked empty even on failure, so it is not closed twice. Call it only while valid()
  // is true.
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
  // Sharing read, write and delete lets the open succeed while another process has the file open
  // for writing, and keeps this reader from blocking others.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::fail(last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::fail(errno_error(EISDIR));
  }
  std::string out;
  char buf[16384];
  // Reads until a read returns zero bytes, so no size is needed beforehand: 40000 bytes arrive as
  // 16384, 16384 and 7232, then 0. An empty file gives an empty string, and an error drops what
  // was read so far.
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return base::fail(last_error());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Writes a temporary file beside the target, flushes and closes it, then renames it over the
// target. Until the rename the old file is untouched, so a failed write leaves it whole.
base::Status replace_file(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Built from the wide name: a narrow conversion would fail for names outside the code page.
  const std::string suffix = fmt::format(".tmp-{:016x}", random_u64());
  // The same folder keeps the rename on one volume. For "settings.json" and the random value 255
  // the name is ".settings.json.tmp-00000000000000ff".
  const std::filesystem::path tmp =
      folder / (L"." + path.filename().wstring() + std::wstring(suffix.begin(), suffix.end()));

  // CREATE_NEW fails if the name exists instead of overwriting it, and share mode 0 keeps others
  // from opening the half-written file.
  Handle file(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::fail(last_error());

  // Takes the code as an argument because closing and deleting can change GetLastError(). The file
  // must be closed before DeleteFileW, as it was opened without sharing.
  auto fail_and_clean = [&](DWORD code) -> base::Status {
    if (file.valid()) file.close();
    DeleteFileW(tmp.c_str());
    return base::fail(win_error(code));
  };

  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    // WriteFile counts in 32 bits, so large contents go out in pieces of at most 1 GiB: 3 GiB
    // takes three full writes. Advancing by `n` also continues correctly after a short write.
    const DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
    DWORD n = 0;
    if (!WriteFile(file.get(), p, chunk, &n, nullptr)) return fail_and_clean(GetLastError());
    p += n;
    left -= n;
  }
  if (!FlushFileBuffers(file.get())) return fail_and_clean(GetLastError());
  // The unshared handle has to be closed before the file can be renamed.
  if (!file.close()) return fail_and_clean(GetLastError());

  // Write-through: the rename is on disk when the call returns.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(tmp.c_str());
    return base::fail(win_error(code));
  }
  return {};
}

}  // namespace morvane::fs
