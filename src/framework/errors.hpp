#pragma once
// The framework's own error texts for command calls, for the command dispatcher and the
// framework's own commands alike, so that every command words the same failure the same way.

#include <string>
#include <string_view>

namespace morvane::framework {

// No handler took the command.
std::string command_not_found_error(std::string_view command);
// A required argument key is absent from the call's arguments.
std::string missing_key_error(std::string_view command, std::string_view key);
// An argument has the wrong JSON type; `message` is the JSON reader's text.
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view message);
// The state a command's parameter names was never registered.
std::string state_missing_error(std::string_view command, std::string_view parameter);

}  // namespace morvane::framework
