/*
 * Keeps the login entries in a map from app name to arguments, guarded by one mutex. While a
 * failure text is set, enable, disable and is_enabled return it before they touch the map; entry
 * skips that check, so a test can still see what is stored.
 */
#include "platform/sim/autostart.hpp"

namespace morvane::platform::sim {

base::Status SimAutostart::enable(std::string_view app_name, const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  if (failure_) return base::fail(*failure_);
  entries_.insert_or_assign(std::string(app_name), args);
  return {};
}

base::Status SimAutostart::disable(std::string_view app_name) {
  std::lock_guard lock(mu_);
  if (failure_) return base::fail(*failure_);
  // Disabling an app that has no entry also succeeds.
  if (auto it = entries_.find(app_name); it != entries_.end()) entries_.erase(it);
  return {};
}

base::Result<bool> SimAutostart::is_enabled(std::string_view app_name) {
  std::lock_guard lock(mu_);
  if (failure_) return base::fail(*failure_);
  return entries_.contains(app_name);
}

std::optional<std::vector<std::string>> SimAutostart::entry(std::string_view app_name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(app_name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SimAutostart::set_failure(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  failure_ = std::move(message);
}

}  // namespace morvane::platform::sim
