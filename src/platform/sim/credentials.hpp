#pragma once
// The simulated credential vault: generic credentials kept in memory exactly as the Windows
// Credential Manager keeps them (target name, user name, alias, blob, persistence, its 2560-byte
// blob limit), with failures on request.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credentials.hpp"

namespace morvane::platform::sim {

class SimCredentialStore final : public CredentialStore {
 public:
  // The texts the simulated vault fails with (the Windows wording of the same failures).
  static constexpr std::string_view unavailable_text = "The RPC server is unavailable.";
  static constexpr std::string_view bad_parameter_text = "The parameter is incorrect.";

  base::Result<std::optional<Bytes>> read(std::string_view target_name) override;
  base::Status write(const GenericCredential& credential) override;
  base::Result<bool> remove(std::string_view target_name) override;

  // While set, every read / write / delete fails with `unavailable_text`.
  void fail_reads(bool on);
  void fail_writes(bool on);
  void fail_deletes(bool on);

  // What the vault holds, for tests: the whole credential, or nullopt.
  std::optional<GenericCredential> credential(std::string_view target_name) const;
  std::size_t size() const;
  // Plants a credential as another program might have written it (no checks).
  void put(GenericCredential credential);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, GenericCredential, std::less<>> entries_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
  bool fail_deletes_ = false;
};

}  // namespace morvane::platform::sim
