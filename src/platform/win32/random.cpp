// The system's secure random source on Windows.

#include <windows.h>
#include <bcrypt.h>

#include "base/panic.hpp"
#include "base/uuid.hpp"

namespace morvane::base {

void secure_random(std::uint8_t* out, std::size_t n) {
  // Without a secure source an identifier could repeat or be guessed; never fall back.
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    panic("secure random source unavailable");
  }
}

}  // namespace morvane::base
