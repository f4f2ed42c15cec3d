// The system's secure random source on POSIX systems.

#include <sys/random.h>

#include <cerrno>

#include "base/panic.hpp"
#include "base/uuid.hpp"

namespace morvane::base {

void secure_random(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Without a secure source an identifier could repeat or be guessed; never fall back.
      panic("secure random source unavailable");
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace morvane::base
