/*
 * Holds credentials in a map keyed by target name, guarded by one mutex. read, write and remove
 * each check their own failure switch first, while credential, size and put ignore the switches,
 * so a test can inspect or plant entries during a failure.
 */
#include "platform/sim/credentials.hpp"

namespace morvane::platform::sim {

base::Result<std::optional<Bytes>> SimCredentialStore::read(std::string_view target_name) {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return base::fail(std::string(unavailable_text));
  auto it = entries_.find(target_name);
  // A missing target is a success with an empty optional, so callers can tell it from a failed
  // read.
  if (it == entries_.end()) return std::optional<Bytes>{};
  return std::optional<Bytes>(it->second.blob);
}

base::Status SimCredentialStore::write(const GenericCredential& credential) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return base::fail(std::string(unavailable_text));
  // A blob of exactly max_blob_bytes is still accepted. A refused write leaves the earlier entry
  // in place.
  if (credential.target_name.empty() || credential.blob.size() > max_blob_bytes) {
    return base::fail(std::string(bad_parameter_text));
  }
  entries_.insert_or_assign(credential.target_name, credential);
  return {};
}

base::Result<bool> SimCredentialStore::remove(std::string_view target_name) {
  std::lock_guard lock(mutex_);
  if (fail_deletes_) return base::fail(std::string(unavailable_text));
  auto it = entries_.find(target_name);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void SimCredentialStore::fail_reads(bool on) {
  std::lock_guard lock(mutex_);
  fail_reads_ = on;
}
void SimCredentialStore::fail_writes(bool on) {
  std::lock_guard lock(mutex_);
  fail_writes_ = on;
}
void SimCredentialStore::fail_deletes(bool on) {
  std::lock_guard lock(mutex_);
  fail_deletes_ = on;
}

std::optional<GenericCredential> SimCredentialStore::credential(std::string_view target_name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(target_name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t SimCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void SimCredentialStore::put(GenericCredential credential) {
  std::lock_guard lock(mutex_);
  // The key is its own copy, so moving the credential into the map cannot empty the name first.
  auto name = credential.target_name;
  entries_.insert_or_assign(std::move(name), std::move(credential));
}

}  // namespace morvane::platform::sim
