#pragma once
// minisign signatures over Ed25519 (libsodium): the public-key file, the signature file, and the
// check of both signatures a signature file carries, the one over the data (prehashed with
// BLAKE2b-512 in the "ED" form, the data itself in the legacy "Ed" form) and the global one over
// that signature and the trusted comment.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::framework::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key id as minisign shows it: the eight bytes in reverse order, upper-case hex.
std::string key_id_text(const KeyId& id);

// Standard Base64 with padding, strict: no white space, nothing after the padding.
base::Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// A public-key file: an "untrusted comment: " line and the key line (Base64 of "Ed", the key id
// and the 32-byte key); a final line break is optional.
base::Result<PublicKey> parse_public_key_file(std::string_view file);
// The one-line form that configuration carries: Base64 of the whole public-key file.
base::Result<PublicKey> parse_configured_public_key(std::string_view base64_file);

// Checks a signature file (its four lines: untrusted comment, signature, trusted comment, global
// signature) for `data` against `key`: the key ids must match, both signatures must verify.
base::Status verify(const PublicKey& key, std::string_view signature_file, std::string_view data);

}  // namespace morvane::framework::minisign
