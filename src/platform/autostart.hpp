#pragma once
// Launch at login for the current user. The backend knows the executable's own path; callers
// give the entry's name and the arguments the login start passes.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Creates or replaces the entry `app_name` that starts this executable with `args` at login.
  virtual base::Status enable(std::string_view app_name, const std::vector<std::string>& args) = 0;
  // Removes the entry; removing an entry that does not exist succeeds.
  virtual base::Status disable(std::string_view app_name) = 0;
  virtual base::Result<bool> is_enabled(std::string_view app_name) = 0;
};

}  // namespace morvane::platform
