#pragma once
// The process's real environment on POSIX systems.

#include "platform/env.hpp"

namespace morvane::platform::posix {

class PosixEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

}  // namespace morvane::platform::posix
