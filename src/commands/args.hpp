#pragma once
// Reading a command's named arguments, with the error texts every command answers for a missing
// key, a value of the wrong type and a missing state. A call's arguments are a JSON object; any
// other value holds no keys, so every required argument is missing and every optional one absent.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace morvane::commands {

// The value with every position cleared: where a value stood in the text of the whole call
// message means nothing to the page that made the call.
json::Value without_positions(json::Value v);

// Longer text arguments are refused: no command has a use for them, and a page must not be able
// to make the desktop copy and carry megabytes around.
inline constexpr std::size_t max_text_argument = 1 << 20;

// "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
std::string missing_key_error(std::string_view command, std::string_view key);
// "invalid args `{key}` for command `{command}`: {reason}", the reason the JSON reader's message.
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason);
// "state not managed for field `{parameter}` on command `{command}`: it must be registered with
// manage() before use"
std::string state_missing_error(std::string_view command, std::string_view parameter);

// The reading of one call's arguments; every read answers the exact error text on failure.
class ArgReader {
 public:
  ArgReader(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  base::Result<std::string> text(std::string_view key) const;
  // A missing key or null is absent.
  base::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  base::Result<bool> boolean(std::string_view key) const;
  // The value as it is; only its presence is checked.
  base::Result<json::Value> value(std::string_view key) const;

  // A record or list argument read by `read` (the owning subsystem's reader, whose message
  // becomes the invalid-argument error's reason).
  template <class F>
  auto record(std::string_view key, F read) const -> decltype(read(std::declval<const json::Value&>())) {
    const json::Value* v = find(key);
    if (!v) return base::fail(missing(key));
    auto got = read(without_positions(*v));
    if (!got) return base::fail(invalid(key, got.error()));
    return got;
  }

 private:
  const json::Value* find(std::string_view key) const;
  base::Error missing(std::string_view key) const;
  base::Error invalid(std::string_view key, const base::Error& reason) const;
  base::Result<std::string> checked_text(std::string_view key, const json::Value& v) const;

  std::string_view command_;
  const json::Value& args_;
};

}  // namespace morvane::commands
