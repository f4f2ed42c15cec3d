#include "platform/win32/vault.hpp"

#include <windows.h>
#include <algorithm>
#include <cstdint>
#include <wincred.h>
#include <dpapi.h>

#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

namespace {

// Optional texts of a credential: an empty one is no field at all.
wchar_t* field(std::wstring& text) { return text.empty() ? nullptr : text.data(); }

}  // namespace

base::Result<std::optional<Bytes>> Win32CredentialStore::read(std::string_view target_name) {
  auto target = to_wide(target_name);
  if (!target) return base::fail(target.error());
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return std::optional<Bytes>{};
    return base::fail(system_error(code));
  }
  Bytes blob(cred->CredentialBlob, cred->CredentialBlob + cred->CredentialBlobSize);
  CredFree(cred);
  return std::optional<Bytes>(std::move(blob));
}

base::Status Win32CredentialStore::write(const GenericCredential& credential) {
  // Refused before the call, so that nothing is written and every system answers alike.
  if (credential.target_name.empty() || credential.blob.size() > max_blob_bytes) {
    return base::fail(system_error(ERROR_INVALID_PARAMETER));
  }
  auto target = to_wide(credential.target_name);
  auto user = to_wide(credential.user_name);
  auto alias = to_wide(credential.target_alias);
  auto comment = to_wide(credential.comment);
  for (auto* r : {&target, &user, &alias, &comment}) {
    if (!*r) return base::fail(r->error());
  }
  Bytes blob = credential.blob;
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target->data();
  cred.UserName = field(*user);
  cred.TargetAlias = field(*alias);
  cred.Comment = field(*comment);
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
  cred.Persist = static_cast<DWORD>(credential.persist);
  const BOOL ok = CredWriteW(&cred, 0);
  const DWORD code = GetLastError();
  SecureZeroMemory(blob.data(), blob.size());
  if (!ok) return base::fail(system_error(code));
  return {};
}

base::Result<bool> Win32CredentialStore::remove(std::string_view target_name) {
  auto target = to_wide(target_name);
  if (!target) return base::fail(target.error());
  if (CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND) return false;
  return base::fail(system_error(code));
}

namespace {

Bytes take(DATA_BLOB& out) {
  Bytes bytes(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

DATA_BLOB view(const Bytes& bytes) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(bytes.size());
  in.pbData = const_cast<BYTE*>(bytes.data());
  return in;
}

}  // namespace

base::Result<Bytes> Win32DataProtection::protect(const Bytes& plain) {
  DATA_BLOB in = view(plain);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::fail(last_error());
  }
  return take(out);
}

bool Win32DataProtection::is_protected_form(const Bytes& blob) const {
  // A DPAPI blob starts with its version, 1 as a little-endian 32-bit number, then a provider GUID
  // (which Wine fills differently from Windows, so only the version is judged). Text, which is
  // what a token never protected is, holds no NUL bytes.
  static constexpr std::uint8_t version[] = {0x01, 0x00, 0x00, 0x00};
  return blob.size() > 20 && std::equal(std::begin(version), std::end(version), blob.begin());
}

base::Result<Bytes> Win32DataProtection::unprotect(const Bytes& blob) {
  DATA_BLOB in = view(blob);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return base::fail(last_error());
  }
  return take(out);
}

}  // namespace morvane::platform::win32
