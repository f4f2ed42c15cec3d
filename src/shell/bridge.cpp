/*
 * Gives one web origin its access to the desktop in two parts: a capability added to the
 * access-control layer, and a script text with the origin written into it. The application-level
 * grant looks up the layer and the shared record in the application's state and passes both to the
 * grant that takes the lock.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "manifest/permissions.hpp"
#include "shell/bridge_script.hpp"

namespace morvane::shell {

namespace {
constexpr std::string_view origin_placeholder = "__MORVANE_ORIGIN__";
}  // namespace

WebAppCapability web_app_capability(std::string_view origin) { return manifest::web_app_capability(origin); }

bool GrantedOrigins::contains(std::string_view origin) const {
  std::lock_guard lock(mu_);
  return origins_.contains(origin);
}

base::Status grant_web_app_bridge(GrantedOrigins& granted, framework::acl::AccessControl& access,
                                  std::string_view origin) {
  // Held across the lookup, the add and the insert, so two threads granting the same origin cannot
  // both reach add_capability.
  std::lock_guard lock(granted.mu_);
  if (granted.origins_.contains(origin)) return {};
  if (auto st = access.add_capability(web_app_capability(origin)); !st)
    return base::failf("granting the bridge to {}: {}", origin, st.error().full());
  // A failed add has returned by now, so the next call for that origin tries again.
  granted.origins_.emplace(origin);
  return {};
}

base::Status grant_web_app_bridge(const framework::AppHandle& app, std::string_view origin) {
  auto access = app.try_state<framework::acl::AccessControl>();
  if (!access) return base::failf("granting the bridge to {}: the application has no permission layer", origin);
  // The first registration stays: a concurrent first use records into the same set.
  app.manage(std::make_shared<GrantedOrigins>());
  return grant_web_app_bridge(*app.try_state<GrantedOrigins>(), *access, origin);
}

std::string bridge_script(std::string_view origin) {
  std::string script(bridge_script_source);
  const std::string quoted = json::quote(origin);
  // The quoted text brings its own quotation marks, so the bare placeholder becomes a string
  // literal. The search resumes behind the inserted text, which is therefore never scanned again.
  for (auto at = script.find(origin_placeholder); at != std::string::npos;
       at = script.find(origin_placeholder, at + quoted.size()))
    script.replace(at, origin_placeholder.size(), quoted);
  return script;
}

}  // namespace morvane::shell
