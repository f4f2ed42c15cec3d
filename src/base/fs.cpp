#include "base/fs.hpp"

#include <cerrno>
#include <system_error>

namespace morvane::fs {
namespace {

base::Error errno_error(int code) { return base::Error::from_code(std::error_code(code, std::generic_category())); }

}  // namespace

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
