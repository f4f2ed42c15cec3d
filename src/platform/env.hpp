#pragma once
// The process's environment variables.

#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nullopt when it is unset or its value is not valid UTF-8 (a value
  // that is set but empty is an empty text).
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

}  // namespace morvane::platform
