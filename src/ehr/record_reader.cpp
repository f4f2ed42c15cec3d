/*
 * Maps JSON records to calls by member index, so each caller stores values in its own struct
 * without repeating the lookup of keys. Errors are handed up at the first problem.
 */
#include "ehr/record_reader.hpp"

#include <fmt/format.h>

namespace morvane::ehr::detail {

// Members are stored as they are met, so after a failure the caller's struct may be half filled
// and has to be dropped.
base::Result<std::vector<bool>> read_record(const json::Value& v, std::string_view record_name,
                                            std::initializer_list<std::string_view> keys,
                                            const std::function<base::Status(std::size_t, const json::Value&)>& member) {
  std::vector<bool> seen(keys.size(), false);
  if (v.is_array()) {
    const json::Array& values = v.as_array();
    // A shorter array is fine: two values for four keys mark 0 and 1 as seen and leave 2 and 3
    // false.
    if (values.size() > keys.size()) {
      return base::fail(json::error_at(v, fmt::format("invalid length {}, expected fewer elements in array", values.size())));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto st = member(i, values[i]); !st) return std::unexpected(std::move(st.error()));
      seen[i] = true;
    }
    return seen;
  }
  if (!v.is_object()) return base::fail(json::invalid_type(v, record_name));
  for (const auto& [key, value] : v.as_object()) {
    std::size_t index = 0;
    for (std::string_view k : keys) {
      if (k == key) break;
      ++index;
    }
    if (index == keys.size()) continue;  // not part of the record
    // Tested before the callback runs, so a repeated key never overwrites the first value. A key
    // given as null counts as seen.
    if (seen[index]) return base::fail(json::duplicate_field(value, key));
    seen[index] = true;
    if (auto st = member(index, value); !st) return std::unexpected(std::move(st.error()));
  }
  return seen;
}

base::Result<std::string> read_text(const json::Value& v) {
  if (!v.is_string()) return base::fail(json::invalid_type(v, "a string"));
  return v.as_string();
}

// One element that is not a string fails the whole list.
base::Result<std::vector<std::string>> read_texts(const json::Value& v) {
  if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.as_array().size());
  for (const json::Value& item : v.as_array()) {
    auto text = read_text(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace morvane::ehr::detail
