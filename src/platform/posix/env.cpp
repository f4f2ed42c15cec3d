#include "platform/posix/env.hpp"

#include <cstdlib>

#include "base/unicode.hpp"

namespace morvane::platform::posix {

std::optional<std::string> PosixEnvironment::get(std::string_view name) const {
  // getenv needs a terminated name; a name with a NUL in it cannot be set at all.
  std::string key(name);
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  std::string value(v);
  if (!unicode::is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace morvane::platform::posix
