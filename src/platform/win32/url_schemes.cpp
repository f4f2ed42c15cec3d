/*
 * Registers the running program as handler of a URL scheme and reads such a registration back from
 * the current user's registry; both refuse a name that is_plain_scheme rejects before it becomes
 * part of a key path.
 */
#include "platform/win32/url_schemes.hpp"

#include "platform/win32/registry.hpp"

namespace morvane::platform::win32 {

base::Status Win32UrlSchemes::register_scheme(std::string_view scheme) {
  if (!is_plain_scheme(scheme)) return base::failf("not a URL scheme: {}", scheme);
  auto exe = executable_path();
  if (!exe) return base::fail(exe.error());
  return register_url_scheme(scheme, *exe);
}

base::Result<std::optional<SchemeRegistration>> Win32UrlSchemes::registration(std::string_view scheme) {
  if (!is_plain_scheme(scheme)) return base::failf("not a URL scheme: {}", scheme);
  const std::string key = "Software\\Classes\\" + std::string(scheme);
  auto description = user_string(key, "");
  if (!description) return base::fail(description.error());
  // Without a default value on the scheme's key the scheme counts as unregistered, which is no
  // error. A missing icon or command only leaves its text empty.
  if (!description->has_value()) return std::optional<SchemeRegistration>{};
  auto icon = user_string(key + "\\DefaultIcon", "");
  if (!icon) return base::fail(icon.error());
  auto command = user_string(key + "\\shell\\open\\command", "");
  if (!command) return base::fail(command.error());
  return std::optional<SchemeRegistration>(
      SchemeRegistration{**description, icon->value_or(""), command->value_or("")});
}

}  // namespace morvane::platform::win32
