#pragma once
// Lenient record reading shared by the record-system files: a record is an object whose unknown
// keys are ignored and whose keys may not repeat, or an array of its values in key order with
// no more values than keys; what is missing takes its default.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace morvane::ehr::detail {

// Calls `member(index, value)` for each key of `keys` that the record gives, in document order;
// `record_name` names the record in type errors ("struct EhrSystem"). Returns which keys were
// given, by index.
base::Result<std::vector<bool>> read_record(const json::Value& v, std::string_view record_name,
                                            std::initializer_list<std::string_view> keys,
                                            const std::function<base::Status(std::size_t, const json::Value&)>& member);

base::Result<std::string> read_text(const json::Value& v);
base::Result<std::vector<std::string>> read_texts(const json::Value& v);

}  // namespace morvane::ehr::detail
