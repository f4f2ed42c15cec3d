/*
 * Encrypts and decrypts byte blobs with libsodium's secretbox under one key that lives as long as
 * the process. A blob is laid out as magic, nonce, MAC and ciphertext, and unprotecting walks the
 * same layout back once the length and prefix have been checked. The failure switches are read
 * under the mutex, which is released before any cryptography starts.
 */
#include "platform/sim/protect.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "base/panic.hpp"

namespace morvane::platform::sim {

namespace {

constexpr std::string_view unavailable = "the data protection service is unavailable";

// Every blob starts with this, so its form is known even where the key is not.
constexpr std::array<unsigned char, 4> magic = {'S', 'D', 'P', 1};
// 4 magic bytes, a 24-byte nonce and a 16-byte MAC make 44, so 10 plain bytes become a 54-byte
// blob.
constexpr std::size_t overhead = magic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;

// One key per process: what one simulated user protects in this run, the same user can read back.
const std::array<unsigned char, crypto_secretbox_KEYBYTES>& process_key() {
  // The static is initialised once even when threads race here. sodium_init returns 1 when the
  // library is already set up, hence the test for >= 0.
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
  Bytes out(overhead + plain.size());
  std::copy(magic.begin(), magic.end(), out.begin());
  unsigned char* nonce = out.data() + magic.size();
  // Reusing a nonce under the same key would break secretbox, so each call draws a new one and
  // stores it in the blob.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), nonce, key.data());
  return out;
}

base::Result<Bytes> SimDataProtection::unprotect(const Bytes& blob) {
  {
    std::lock_guard lock(mutex_);
    if (fail_unprotect_) return base::fail(std::string(unavailable));
  }
  const auto& key = process_key();
  if (!is_protected_form(blob)) return base::fail("the data is invalid");
  // The form check above keeps this subtraction from wrapping; a blob of exactly 44 bytes yields
  // empty plain data.
  Bytes out(blob.size() - overhead);
  const unsigned char* nonce = blob.data() + magic.size();
  if (crypto_secretbox_open_easy(out.data(), nonce + crypto_secretbox_NONCEBYTES,
                                 blob.size() - magic.size() - crypto_secretbox_NONCEBYTES, nonce, key.data()) != 0) {
    return base::fail("the data is invalid");
  }
  return out;
}

bool SimDataProtection::is_protected_form(const Bytes& blob) const {
  return blob.size() >= overhead && std::equal(magic.begin(), magic.end(), blob.begin());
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
