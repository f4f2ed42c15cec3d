/*
 * Keeps secrets in two ways: as named credentials held by the system, or as encrypted bytes that
 * the caller stores itself.
 */
#pragma once
// The Credential Manager (generic credentials) and DPAPI in user scope.

#include "platform/credentials.hpp"
#include "platform/protect.hpp"

namespace morvane::platform::win32 {

class Win32CredentialStore final : public CredentialStore {
 public:
  base::Result<std::optional<Bytes>> read(std::string_view target_name) override;
  base::Status write(const GenericCredential& credential) override;
  // True when a credential was deleted, false when none had that name; other failures are errors.
  base::Result<bool> remove(std::string_view target_name) override;
};

class Win32DataProtection final : public DataProtection {
 public:
  base::Result<Bytes> protect(const Bytes& plain) override;
  base::Result<Bytes> unprotect(const Bytes& blob) override;
  bool is_protected_form(const Bytes& blob) const override;
};

}  // namespace morvane::platform::win32
