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
};

}  // namespace morvane::platform
