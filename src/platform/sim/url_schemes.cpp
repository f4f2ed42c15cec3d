/*
 * Keeps URL scheme registrations in memory, each built from the executable path in force when it
 * is made, with one mutex guarding the map, the path and the requested failure.
 */
#include "platform/sim/url_schemes.hpp"

namespace morvane::platform::sim {

SimUrlSchemes::SimUrlSchemes(std::string exe_path) : exe_(std::move(exe_path)) {}

base::Status SimUrlSchemes::register_scheme(std::string_view scheme) {
  // Checked before the requested failure, so a bad name such as "1abc" gets its own error even
  // while a failure is set.
  if (!is_plain_scheme(scheme)) return base::failf("not a URL scheme: {}", scheme);
  std::lock_guard lock(mu_);
  if (failure_) return base::fail(*failure_);
  schemes_[std::string(scheme)] = scheme_registration(scheme, exe_);
  return {};
}

base::Result<std::optional<SchemeRegistration>> SimUrlSchemes::registration(std::string_view scheme) {
  std::lock_guard lock(mu_);
  auto it = schemes_.find(scheme);
  if (it == schemes_.end()) return std::optional<SchemeRegistration>{};
  return std::optional<SchemeRegistration>(it->second);
}

void SimUrlSchemes::set_failure(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  failure_ = std::move(message);
}

void SimUrlSchemes::set_exe_path(std::string exe_path) {
  std::lock_guard lock(mu_);
  exe_ = std::move(exe_path);
}

}  // namespace morvane::platform::sim
