#pragma once
// URL schemes of the program for the current user: a link of a registered scheme, opened
// anywhere on the desktop, starts this program's executable with the link as its one argument.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::platform {

// What the desktop holds for a scheme.
struct SchemeRegistration {
  std::string description;  // "URL:<scheme> protocol"
  std::string icon;         // the executable's path followed by ",0"
  std::string command;      // the executable's path in double quotes, a blank, and "%1" in double quotes
};

class UrlSchemes {
 public:
  virtual ~UrlSchemes() = default;
  // Registers (or rewrites) `scheme` for the running executable. Only a plain scheme name
  // (letters, digits, "+", "-", ".", a letter first) is accepted.
  virtual base::Status register_scheme(std::string_view scheme) = 0;
  // The registration as the desktop holds it; nullopt when the scheme is not registered.
  virtual base::Result<std::optional<SchemeRegistration>> registration(std::string_view scheme) = 0;
};

// Whether `scheme` is a plain URL scheme name (RFC 3986: a letter, then letters, digits, "+",
// "-" or "."): only such a name may become a key or a file name of the desktop.
inline bool is_plain_scheme(std::string_view scheme) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !alpha(scheme.front())) return false;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The registration written for `scheme` and the executable at `exe_path`.
inline SchemeRegistration scheme_registration(std::string_view scheme, std::string_view exe_path) {
  const std::string exe(exe_path);
  return {"URL:" + std::string(scheme) + " protocol", exe + ",0", "\"" + exe + "\" \"%1\""};
}

}  // namespace morvane::platform
