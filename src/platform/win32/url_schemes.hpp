#pragma once
// The program's URL schemes for the current user, under HKEY_CURRENT_USER\Software\Classes.

#include "platform/url_schemes.hpp"

namespace morvane::platform::win32 {

class Win32UrlSchemes final : public UrlSchemes {
 public:
  base::Status register_scheme(std::string_view scheme) override;
  base::Result<std::optional<SchemeRegistration>> registration(std::string_view scheme) override;
};

}  // namespace morvane::platform::win32
