/*
 * Looks up a command's arguments by key and turns each into a typed value or a ready-worded error.
 * A read goes through find and, where a type is required, a type check; failures go through
 * missing or invalid, which put the reader's command name into the text. The reader only borrows
 * the command name and the arguments, so both must outlive it.
 */
#include "commands/args.hpp"

#include "framework/errors.hpp"

#include <fmt/format.h>


namespace morvane::commands {

json::Value without_positions(json::Value v) {
  v.set_position(json::Position{});
  if (v.is_array()) {
    // Recurses into elements, so in [1, {"a": 2}] the array, the 1, the object and the 2 are all
    // cleared. Moving each child out and back avoids copying the subtree at every level.
    for (auto& item : v.as_array()) item = without_positions(std::move(item));
  } else if (v.is_object()) {
    for (auto& member : v.as_object()) member.second = without_positions(std::move(member.second));
  }
  return v;
}

// The framework's own texts, so that the dispatcher and the framework's commands word the same
// failure the same way.
std::string missing_key_error(std::string_view command, std::string_view key) {
  return framework::invalid_args_error(command, key, framework::missing_key_error(command, key));
}

std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return framework::invalid_args_error(command, key, reason);
}

std::string state_missing_error(std::string_view command, std::string_view parameter) {
  return framework::state_missing_error(command, parameter);
}

namespace {

base::Error type_error(const json::Value& v, std::string_view expected) {
  return base::Error(fmt::format("invalid type: {}, expected {}", json::describe(v), expected));
}

}  // namespace

const json::Value* ArgReader::find(std::string_view key) const {
  return args_.is_object() ? args_.find(key) : nullptr;
}

base::Error ArgReader::missing(std::string_view key) const { return base::Error(missing_key_error(command_, key)); }

base::Error ArgReader::invalid(std::string_view key, const base::Error& reason) const {
  return base::Error(invalid_argument_error(command_, key, reason.full()));
}

base::Result<std::string> ArgReader::checked_text(std::string_view key, const json::Value& v) const {
  if (!v.is_string()) return base::fail(invalid(key, type_error(v, "a string")));
  // The size counts bytes, not characters: 1048576 bytes pass and 1048577 are refused, before the
  // text is copied.
  if (v.as_string().size() > max_text_argument) {
    return base::fail(invalid(
        key, base::Error(fmt::format("a text of {} bytes, expected at most {}", v.as_string().size(), max_text_argument))));
  }
  return v.as_string();
}

base::Result<std::string> ArgReader::text(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return base::fail(missing(key));
  return checked_text(key, *v);
}

base::Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  const json::Value* v = find(key);
  // Null counts as absent here only; text and boolean find the key present and answer a wrong-type
  // error for it.
  if (!v || v->is_null()) return std::optional<std::string>();
  auto t = checked_text(key, *v);
  if (!t) return base::fail(std::move(t).error());
  return std::optional<std::string>(std::move(*t));
}

base::Result<bool> ArgReader::boolean(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return base::fail(missing(key));
  if (!v->is_bool()) return base::fail(invalid(key, type_error(*v, "a boolean")));
  return v->as_bool();
}

base::Result<json::Value> ArgReader::value(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return base::fail(missing(key));
  // A present null is returned as a null value, not as a missing key.
  return *v;
}

}  // namespace morvane::commands
