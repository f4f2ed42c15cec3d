#pragma once
// Icons of the framework's RGBA images for the notification area and window captions.

#include <windows.h>

#include "base/error.hpp"
#include "framework/context.hpp"

namespace morvane::platform::win32 {

// An icon owned by its holder, destroyed with it.
class Icon {
 public:
  Icon() = default;
  explicit Icon(HICON h) : h_(h) {}
  ~Icon() { reset(); }
  Icon(Icon&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Icon& operator=(Icon&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
  HICON get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) DestroyIcon(h_);
    h_ = nullptr;
  }

 private:
  HICON h_ = nullptr;
};

// An icon showing `image` (its alpha kept). An empty image gives no icon (the caller's default);
// an image whose pixel data does not match its size is an error.
base::Result<Icon> make_icon(const framework::Image& image);

}  // namespace morvane::platform::win32
