#pragma once
// What the COM-based backends share: an owned interface pointer, the calling thread's
// apartment for as long as it is needed, and HRESULTs as errors with the system's text.

#include <windows.h>

#include <objbase.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::platform::win32 {

// The system's text for an HRESULT, with texts of our own for the codes it has none for.
std::string hresult_text(HRESULT hr);
// "what: <its text> (0x8007000E)".
base::Error hresult_error(std::string_view what, HRESULT hr);

// An owned COM interface pointer.
template <class T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(Com&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// COM for the calling thread, for as long as the scope lives. A thread that is already in
// another apartment keeps it (and the calls still work there). Only the thread that joined can
// leave, so a scope ended elsewhere leaves the apartment to that thread's end.
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), thread_(GetCurrentThreadId()) {}
  ~ComScope() {
    if (SUCCEEDED(hr_) && GetCurrentThreadId() == thread_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // S_OK or S_FALSE when this scope joined the multithreaded apartment, RPC_E_CHANGED_MODE when
  // the thread was already in a single-threaded one, any other failure when COM is unusable.
  HRESULT result() const { return hr_; }
  DWORD thread() const { return thread_; }

 private:
  HRESULT hr_;
  DWORD thread_;
};

}  // namespace morvane::platform::win32
