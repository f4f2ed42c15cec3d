#include "platform/sim/protect.hpp"

#include <sodium.h>

#include <array>

#include "base/panic.hpp"

namespace morvane::platform::sim {

namespace {

constexpr std::string_view unavailable = "the data protection service is unavailable";

// One key per process: what one simulated user protects in this run, the same user can read back.
const std::array<unsigned char, crypto_secretbox_KEYBYTES>& process_key() {
  static const auto key = [] {
    base::expect(sodium_init() >= 0, "libsodium must initialise");
    std::array<unsigned char, crypto_secretbox_KEYBYTES> k{};
    crypto_secretbox_keygen(k.data());
    return k;
  }();
  return key;
}

}  // namespace

base::Result<Bytes> SimDataProtection::protect(const Bytes& plain) {
  {
    std::lock_guard lock(mutex_);
    if (fail_protect_) return base::fail(std::string(unavailable));
  }
  const auto& key = process_key();
  Bytes out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), out.data(), key.data());
  return out;
}

base::Result<Bytes> SimDataProtection::unprotect(const Bytes& blob) {
  {
    std::lock_guard lock(mutex_);
    if (fail_unprotect_) return base::fail(std::string(unavailable));
  }
  const auto& key = process_key();
  constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (blob.size() < overhead) return base::fail("the data is invalid");
  Bytes out(blob.size() - overhead);
  if (crypto_secretbox_open_easy(out.data(), blob.data() + crypto_secretbox_NONCEBYTES,
                                 blob.size() - crypto_secretbox_NONCEBYTES, blob.data(), key.data()) != 0) {
    return base::fail("the data is invalid");
  }
  return out;
}

void SimDataProtection::fail_protect(bool on) {
  std::lock_guard lock(mutex_);
  fail_protect_ = on;
}
void SimDataProtection::fail_unprotect(bool on) {
  std::lock_guard lock(mutex_);
  fail_unprotect_ = on;
}

}  // namespace morvane::platform::sim
