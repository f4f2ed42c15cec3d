#include "commands/args.hpp"

#include <fmt/format.h>

#include <set>

namespace morvane::commands {

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                     key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_missing_error(std::string_view command, std::string_view parameter) {
  return fmt::format("state not managed for field `{}` on command `{}`: it must be registered with manage() before use",
                     parameter, command);
}

namespace {

// Where a value stood in the text of the whole call message means nothing to the page that made
// the call: argument errors name the key and the command instead.
json::Value without_positions(json::Value v) {
  v.set_position(json::Position{});
  if (v.is_array()) {
    for (auto& item : v.as_array()) item = without_positions(std::move(item));
  } else if (v.is_object()) {
    for (auto& member : v.as_object()) member.second = without_positions(std::move(member.second));
  }
  return v;
}

base::Error type_error(const json::Value& v, std::string_view expected) {
  return base::Error(fmt::format("invalid type: {}, expected {}", json::describe(v), expected));
}

// One record read the way a strict reader reads a struct: an object with each field once (other
// keys ignored), or an array holding the fields in order.
struct Field {
  std::string_view key;
  bool number;  // else text
};

base::Result<json::Value> read_record(const json::Value& v, std::string_view name, std::initializer_list<Field> fields) {
  json::Value out = json::Value::object();
  auto check = [&](const json::Value& item, const Field& f) -> base::Status {
    if (f.number) {
      if (!item.is_number()) return base::fail(type_error(item, "f64"));
      out.push(std::string(f.key), json::Value(item.to_f64()));
    } else {
      if (!item.is_string()) return base::fail(type_error(item, "a string"));
      out.push(std::string(f.key), item);
    }
    return {};
  };
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() != fields.size()) {
      return base::fail(json::error_at(
          v, fmt::format("invalid length {}, expected struct {} with {} elements", a.size(), name, fields.size())));
    }
    std::size_t i = 0;
    for (const auto& f : fields)
      if (auto st = check(a[i++], f); !st) return base::fail(std::move(st).error());
    return out;
  }
  if (!v.is_object()) return base::fail(type_error(v, fmt::format("struct {}", name)));
  std::set<std::string_view> seen;
  for (const auto& [k, _] : v.as_object()) {
    for (const auto& f : fields)
      if (k == f.key && !seen.insert(f.key).second) return base::fail(json::duplicate_field(v, f.key));
  }
  for (const auto& f : fields) {
    const json::Value* item = v.find(f.key);
    if (!item) return base::fail(json::missing_field(v, f.key));
    if (auto st = check(*item, f); !st) return base::fail(std::move(st).error());
  }
  return out;
}

base::Result<json::Value> read_list(const json::Value& v, std::string_view name, std::initializer_list<Field> fields) {
  if (!v.is_array()) return base::fail(type_error(v, "a sequence"));
  json::Value out = json::Value::array();
  for (const auto& item : v.as_array()) {
    auto record = read_record(item, name, fields);
    if (!record) return base::fail(std::move(record).error());
    out.push_back(std::move(*record));
  }
  return out;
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
  return *v;
}

base::Result<json::Value> ArgReader::snippets(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return base::fail(missing(key));
  auto list = read_list(without_positions(*v), "Snippet", {{"trigger", false}, {"expansion", false}, {"label", false}});
  if (!list) return base::fail(invalid(key, list.error()));
  return list;
}

base::Result<json::Value> ArgReader::wordlist(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) return base::fail(missing(key));
  auto list = read_list(without_positions(*v), "WordlistEntry", {{"term", false}, {"weight", true}});
  if (!list) return base::fail(invalid(key, list.error()));
  return list;
}

}  // namespace morvane::commands
