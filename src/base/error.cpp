/*
 * Turns the calling thread's errno into an Error and joins a chain into one text, empty for an
 * empty chain.
 */
#include "base/error.hpp"

#include <cerrno>

namespace morvane::base {

Error Error::from_errno() { return from_code(std::error_code(errno, std::generic_category())); }

std::string Error::full() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace morvane::base
