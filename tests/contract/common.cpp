/*
 * Makes names distinct by appending eight characters of a fresh UUID.
 */
#include "base/uuid.hpp"
#include "contract/host.hpp"

namespace morvane::contract {

std::string unique_name(std::string_view prefix) { return std::string(prefix) + "-" + base::uuid_v4().substr(0, 8); }

}  // namespace morvane::contract
