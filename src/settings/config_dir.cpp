/*
 * Appends the application identifier to the roaming folder the shell reports, turning an absent
 * folder into an error.
 */
#include "settings/config_dir.hpp"

namespace morvane::settings {

base::Result<std::filesystem::path> app_config_dir(const platform::Shell& shell) {
  auto roaming = shell.roaming_app_data();
  if (!roaming) return base::fail("no platform config directory");
  return *roaming / app_identifier;
}

}  // namespace morvane::settings
