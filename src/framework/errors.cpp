/*
 * Builds the message texts for failed command calls with fmt. Each function only formats its
 * arguments and keeps no state.
 */
#include "framework/errors.hpp"

#include <fmt/format.h>

namespace morvane::framework {

std::string command_not_found_error(std::string_view command) { return fmt::format("command {} not found", command); }

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// The text names the key before the command, the reverse of the parameter order: command "save"
// and key "path" give "invalid args `path` for command `save`: ...".
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

std::string state_missing_error(std::string_view command, std::string_view parameter) {
  return fmt::format("state not managed for field `{}` on command `{}`: it must be registered with manage() before use",
                     parameter, command);
}

}  // namespace morvane::framework
