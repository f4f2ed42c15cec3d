// Tokens: the credential vault first, `tokens.json` when the vault cannot help. The fallback
// file only ever receives protected tokens; a plain value found there (written by hand or by an
// old build) is still read, so such an installation stays signed in.

#include <sodium.h>

#include <system_error>

#include "auth/auth.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

namespace morvane::auth {

namespace {

// The vault's own limits on names (CRED_MAX_GENERIC_TARGET_NAME_LENGTH, CRED_MAX_USERNAME_LENGTH).
constexpr std::size_t max_target_units = 32767;
constexpr std::size_t max_user_units = 513;

// The encoded length that libsodium reports includes a closing NUL: three bytes need four
// characters, so the buffer starts at five and is cut to four.
std::string to_base64(const platform::Bytes& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminator
  return out;
}

// Strict standard Base64 with padding; nullopt for anything else.
std::optional<platform::Bytes> from_base64(std::string_view text) {
  // Room for any input, so decoding never fails for lack of space: "SGk=" has four characters,
  // gets six bytes and decodes to two, and `len` then trims the rest.
  platform::Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at the first foreign character and still reports
  // success, so the text counts as Base64 only if the end lies exactly at its last character.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The token a fallback value holds: a protected value unprotected, anything never protected the
// text itself. A protected value that cannot be read back (the user's key was lost or changed) is
// no token at all: sending its ciphertext as a Bearer token would only look signed in.
std::optional<std::string> token_from_file_value(const AuthState& state, const std::string& value) {
  if (!state.protect) return value;
  auto blob = from_base64(value);
  // Both tests are needed, because a plain token can happen to be valid Base64. Only a blob that
  // the protector recognises as its own is unprotected.
  if (!blob || !state.protect->is_protected_form(*blob)) return value;
  auto plain = state.protect->unprotect(*blob);
  if (!plain) {
    log::warn(log_target, "the protected access token in {} cannot be unprotected ({:#}); treating it as absent",
              state.token_file_path.filename().string(), plain.error());
    return std::nullopt;
  }
  std::string text(plain->begin(), plain->end());
  if (!unicode::is_valid_utf8(text)) {
    log::warn(log_target, "the protected access token in {} is not UTF-8 text; treating it as absent",
              state.token_file_path.filename().string());
    return std::nullopt;
  }
  return text;
}

// Adds or replaces one key and carries the file's other entries over, so storing one token does
// not drop the other. A file that cannot be read counts as empty and is rewritten with this key
// alone. Protection comes before any write, so when it fails the file stays as it was.
base::Status write_token_file(const AuthState& state, std::string_view key, std::string_view token) {
  auto object = read_token_file(state.token_file_path);
  if (!state.protect) return base::fail(base::Error("no data protection available").context("writing token fallback file"));
  auto protected_blob = state.protect->protect(platform::Bytes(token.begin(), token.end()));
  if (!protected_blob) return base::fail(std::move(protected_blob.error()).context("writing token fallback file"));
  object.insert_or_assign(std::string(key), json::Value(to_base64(*protected_blob)));

  (void)fs::create_dirs(state.token_file_path.parent_path());
  json::Value doc = json::Value::object();
  for (auto& [k, v] : object) doc.push(k, std::move(v));
  auto written = fs::replace_file(state.token_file_path, json::to_compact(json::canonical(doc)));
  if (!written) return base::fail(std::move(written.error()).context("writing token fallback file"));
  return {};
}

}  // namespace

// Builds the vault name as the key, a dot and the service name, and refuses keys the vault could
// not hold, before any vault call is made. Lengths are counted in UTF-16 units, not UTF-8 bytes,
// and the 1 in the sum is the dot. A key of 513 units passes the user name limit, one of 514
// fails.
base::Result<CredentialEntry> credential_entry(std::string_view key) {
  std::string target = fmt::format("{}.{}", key, credential_service);
  if (key.empty()) return base::fail(base::Error("the credential key is empty").context("opening keychain entry"));
  auto key_units = unicode::utf8_to_utf16(key);
  if (!key_units) return base::fail(std::move(key_units.error()).context("opening keychain entry"));
  // The target adds only ASCII to the key.
  if (key_units->size() > max_user_units || key_units->size() + 1 + credential_service.size() > max_target_units) {
    return base::fail(base::Error("the credential key is longer than the store allows").context("opening keychain entry"));
  }
  return CredentialEntry{std::string(key), std::move(target)};
}

// Reverses `set_secret`. A store that fails and a store without the entry both end as errors, so
// callers need only one test to move on to the fallback.
base::Result<std::string> CredentialEntry::get_secret(platform::CredentialStore& store) const {
  auto blob = store.read(target_name);
  if (!blob) return base::fail(std::move(blob.error()));
  if (!*blob) return base::fail("no matching credential found");
  const auto& bytes = **blob;
  if (bytes.size() % 2 != 0) return base::fail("the credential is not valid UTF-16: odd number of bytes");
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    // The low byte comes first, whatever the machine's own order: the bytes 0xAC 0x20 give the
    // unit 0x20AC. `set_secret` must keep writing them the same way.
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  auto text = unicode::utf16_to_utf8(units);
  if (!text) return base::fail(std::move(text.error()).context("the credential is not valid UTF-16"));
  return text;
}

base::Status CredentialEntry::set_secret(platform::CredentialStore& store, std::string_view secret) const {
  auto units = unicode::utf8_to_utf16(secret);
  if (!units) return base::fail(std::move(units.error()));
  // The store's limit is in bytes and each unit takes two, so a token of plain ASCII needs twice
  // its length.
  if (units->size() * 2 > platform::CredentialStore::max_blob_bytes) {
    return base::failf("the secret has {} UTF-16 code units; the credential store takes at most {}", units->size(),
                       platform::CredentialStore::max_blob_bytes / 2);
  }
  platform::GenericCredential credential;
  credential.target_name = target_name;
  // The key doubles as the user name, which is why `credential_entry` holds it to the shorter of
  // the two limits.
  credential.user_name = key;
  credential.persist = platform::CredentialPersist::enterprise;
  credential.blob.reserve(units->size() * 2);
  for (char16_t u : *units) {
    credential.blob.push_back(static_cast<std::uint8_t>(u & 0xff));
    credential.blob.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return store.write(credential);
}

// An entry that was not there is reported as an error. `clear_tokens` ignores it, since the wanted
// state is already reached.
base::Status CredentialEntry::delete_credential(platform::CredentialStore& store) const {
  auto removed = store.remove(target_name);
  if (!removed) return base::fail(std::move(removed.error()));
  if (!*removed) return base::fail("no matching credential found");
  return {};
}

// Never fails: a missing file, broken JSON and a document that is not an object all give an empty
// map.
std::map<std::string, json::Value> read_token_file(const std::filesystem::path& path) {
  std::map<std::string, json::Value> out;
  auto text = fs::read_file(path);
  if (!text) return out;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (auto& [k, v] : doc->as_object()) out.insert_or_assign(k, std::move(v));
  return out;
}

// The vault wins whenever it yields a secret. Any failure there, not just a missing entry, leads
// on to the file, without a log line.
std::optional<std::string> read_access_token(const AuthState& state) {
  if (state.credentials) {
    if (auto entry = credential_entry(access_token_key)) {
      if (auto secret = entry->get_secret(*state.credentials)) return std::move(*secret);
    }
  }
  auto file = read_token_file(state.token_file_path);
  auto it = file.find(std::string(access_token_key));
  // A value of another JSON type, such as null or a number, counts as no token.
  if (it == file.end() || !it->second.is_string()) return std::nullopt;
  return token_from_file_value(state, it->second.as_string());
}

base::Status store_token(const AuthState& state, std::string_view key, std::string_view token) {
  // The lambda gathers a missing store, a refused key and a failed write into one status, so all
  // three take the same path to the file.
  base::Status stored = [&]() -> base::Status {
    if (!state.credentials) return base::fail("no credential store available");
    auto entry = credential_entry(key);
    if (!entry) return base::fail(std::move(entry.error()));
    return entry->set_secret(*state.credentials, token);
  }();
  if (stored) return {};
  // The error names the key and the store's failure only; the token never reaches a log line.
  log::warn(log_target, "keychain unavailable for {} ({:#}); using file fallback", key, stored.error());
  return write_token_file(state, key, token);
}

// Signs out locally on a best-effort basis: no failure stops the later steps or reaches the
// caller. It sends no event, so callers such as `web_session_task` emit the status afterwards.
// `refresh_account_cache` notices a sign-out by finding no access token once its request returns.
void clear_tokens(AuthState& state) {
  for (auto key : {access_token_key, refresh_token_key}) {
    if (!state.credentials) break;
    if (auto entry = credential_entry(key)) (void)entry->delete_credential(*state.credentials);
  }
  // The overloads taking an error code do not throw on a file system error, and a file that does
  // not exist is no error.
  std::error_code ec;
  std::filesystem::remove(state.token_file_path, ec);
  std::filesystem::remove(state.auth_cache_path, ec);
  state.profile_cache.set(ProfileCache{});
  state.pending_device_code.set(std::nullopt);
}

}  // namespace morvane::auth
