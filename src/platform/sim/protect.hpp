#pragma once
// Simulated data protection: a real authenticated encryption (XSalsa20-Poly1305 secretbox) under
// a key made once per process, so a blob round-trips within the run, a changed or foreign blob is
// refused, and nothing protected reads as the plain text. Failures on request.

#include <mutex>

#include "platform/protect.hpp"

namespace morvane::platform::sim {

class SimDataProtection final : public DataProtection {
 public:
  base::Result<Bytes> protect(const Bytes& plain) override;
  base::Result<Bytes> unprotect(const Bytes& blob) override;
  bool is_protected_form(const Bytes& blob) const override;

  // While set, protect / unprotect fail (with the text "the data protection service is unavailable").
  void fail_protect(bool on);
  void fail_unprotect(bool on);

 private:
  std::mutex mutex_;
  bool fail_protect_ = false;
  bool fail_unprotect_ = false;
};

}  // namespace morvane::platform::sim
