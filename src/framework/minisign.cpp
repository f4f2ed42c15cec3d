/*
 * Reads minisign public keys and checks signature files with libsodium. Text is split into lines,
 * the Base64 lines are decoded to fixed-size binary records, and fields are then taken from those
 * records by offset, which is why each length is checked first. verify() makes two Ed25519 checks
 * with one key: the first covers the data or its hash, the second covers the first signature
 * together with the trusted comment. Failures come back as error results; only a libsodium that
 * cannot initialise goes through base::expect.
 */
#include "framework/minisign.hpp"

#include <sodium.h>

#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace morvane::framework::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Both records start with two algorithm letters and eight key id bytes, so the payload begins at
// offset 10. A key record is 2 + 8 + 32 = 42 bytes, a signature record 2 + 8 + 64 = 74.
constexpr std::size_t key_line_bytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signature_line_bytes = 2 + 8 + crypto_sign_BYTES;

void init_sodium() {
  // Safe to call from several threads at once; 1 means it was done before.
  base::expect(sodium_init() >= 0, "libsodium must initialise");
}

// Lines without their "\n" (and a "\r" before it); one final line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\nb\n" gives two lines, while an
  // additional blank line at the end counts as a third; callers rely on this for their exact line
  // counts.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

base::Result<std::string> base64_decode(std::string_view text) {
  init_sodium();
  // Room for the largest possible result: 56 characters reserve 45 bytes, of which a key record
  // uses 42. The real length is set after decoding.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium stops at the first character it cannot use and may still
  // report success. Comparing `end` with the end of the text is what rejects trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return base::fail("invalid base64");
  }
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view raw) {
  init_sodium();
  // The encoded length includes a terminating NUL, so even empty input gets one byte, which is
  // dropped again below.
  std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes(raw), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

base::Result<PublicKey> parse_public_key_file(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() != 2) return base::fail("a public key file has a comment line and a key line");
  if (!lines[0].starts_with(untrusted_prefix)) return base::fail("the public key's comment line is missing");
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != key_line_bytes) return base::fail("the public key line is not a minisign key");
  // The size check above makes the offsets valid: bytes 0-1 are the algorithm, 2-9 the key id,
  // 10-41 the key.
  if (raw->compare(0, 2, "Ed") != 0) return base::fail("unsupported public key algorithm");
  PublicKey key;
  std::copy_n(raw->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(raw->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

base::Result<PublicKey> parse_configured_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return base::fail(std::move(file).error());
  return parse_public_key_file(*file);
}

base::Status verify(const PublicKey& key, std::string_view signature_file, std::string_view data) {
  init_sodium();
  auto lines = lines_of(signature_file);
  if (lines.size() != 4) return base::fail("invalid signature: a signature file has four lines");
  if (!lines[0].starts_with(untrusted_prefix)) return base::fail("invalid signature: the untrusted comment is missing");
  if (!lines[2].starts_with(trusted_prefix)) return base::fail("invalid signature: the trusted comment is missing");
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != signature_line_bytes) return base::fail("invalid signature: malformed signature line");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return base::fail("invalid signature: malformed global signature");

  std::string_view alg(sig->data(), 2);
  bool prehashed = alg == "ED";
  if (!prehashed && alg != "Ed") return base::fail("invalid signature: unsupported signature algorithm");
  KeyId id;
  std::copy_n(sig->begin() + 2, id.size(), id.begin());
  // Compared before any cryptography, so that a signature from a different key is reported with
  // both ids instead of as a plain verification failure.
  if (id != key.key_id) {
    return base::failf("signature made with another key: key id {}, expected {}", key_id_text(id),
                       key_id_text(key.key_id));
  }
  std::string_view signature(sig->data() + 10, crypto_sign_BYTES);

  // Declared outside the branch because `message` may point into it until the signature check is
  // done.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  std::string_view message = data;
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), bytes(data), data.size(), nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  if (crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(), key.key.data()) != 0) {
    return base::fail("signature verification failed");
  }
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix and line break.
  std::string signed_comment(signature);
  signed_comment += lines[2].substr(trusted_prefix.size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(signed_comment), signed_comment.size(), key.key.data()) != 0) {
    return base::fail("trusted comment verification failed");
  }
  return {};
}

}  // namespace morvane::framework::minisign
