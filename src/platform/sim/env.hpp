#pragma once
// The simulated environment: a settable map of variables.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/env.hpp"

namespace morvane::platform::sim {

class SimEnvironment final : public Environment {
 public:
  SimEnvironment() = default;
  SimEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}

  // Like the real environment, a value that is not valid UTF-8 reads as unset.
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string name, std::string value);
  void unset(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace morvane::platform::sim
