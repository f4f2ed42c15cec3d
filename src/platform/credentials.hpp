#pragma once
// The user's credential vault: generic credentials looked up by target name (on Windows the
// Credential Manager: CredReadW, CredWriteW, CredDeleteW). The blob is opaque bytes here; what
// they mean is the caller's business.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::platform {

using Bytes = std::vector<std::uint8_t>;

// How long a credential outlives the logon session (CRED_PERSIST_*).
enum class CredentialPersist : std::uint8_t { session = 1, local_machine = 2, enterprise = 3 };

// One generic credential (CRED_TYPE_GENERIC), as written.
struct GenericCredential {
  std::string target_name;   // the lookup key
  std::string user_name;
  std::string target_alias;  // empty: none
  std::string comment;       // empty: none
  Bytes blob;
  CredentialPersist persist = CredentialPersist::local_machine;
};

class CredentialStore {
 public:
  // The largest blob the store takes (CRED_MAX_CREDENTIAL_BLOB_SIZE).
  static constexpr std::size_t max_blob_bytes = 2560;

  virtual ~CredentialStore() = default;
  // The blob of the generic credential with this target name; nullopt when there is none.
  // Any other failure is an error carrying the platform's text.
  virtual base::Result<std::optional<Bytes>> read(std::string_view target_name) = 0;
  // Creates or replaces the credential with the same target name.
  virtual base::Status write(const GenericCredential& credential) = 0;
  // Deletes the credential; false when there was none.
  virtual base::Result<bool> remove(std::string_view target_name) = 0;
};

}  // namespace morvane::platform
