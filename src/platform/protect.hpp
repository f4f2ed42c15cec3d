#pragma once
// Data protection for the current user (on Windows DPAPI: CryptProtectData / CryptUnprotectData in
// user scope, no entropy, no prompt). A protected blob can be unprotected only by the same user,
// and a blob that was changed or never protected is refused.

#include "base/error.hpp"
#include "platform/credentials.hpp"  // Bytes

namespace morvane::platform {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual base::Result<Bytes> protect(const Bytes& plain) = 0;
  virtual base::Result<Bytes> unprotect(const Bytes& blob) = 0;
  // Whether `blob` has the form protect writes, whoever's key it was made with: tells a protected
  // value this user cannot read back (a lost or changed key) from something never protected.
  virtual bool is_protected_form(const Bytes& blob) const = 0;
};

}  // namespace morvane::platform
