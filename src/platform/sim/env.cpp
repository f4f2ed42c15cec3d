/*
 * Keeps environment variables in one map under a mutex; a value's encoding is checked when it is
 * read, not when it is set.
 */
#include "platform/sim/env.hpp"

#include "base/unicode.hpp"

namespace morvane::platform::sim {

std::optional<std::string> SimEnvironment::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = vars_.find(name);
  if (it == vars_.end() || !unicode::is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

void SimEnvironment::set(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  vars_.insert_or_assign(std::move(name), std::move(value));
}

void SimEnvironment::unset(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Removing a name that is not set does nothing.
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

}  // namespace morvane::platform::sim
