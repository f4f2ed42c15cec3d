#pragma once
// Current-user registry values: launch at login (the Run key) and the per-user URL scheme.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/autostart.hpp"

namespace morvane::platform::win32 {

// A string value under HKEY_CURRENT_USER\<key>; `name` empty is the key's default value.
base::Status set_user_string(std::string_view key, std::string_view name, std::string_view value);
// nullopt when the key or the value does not exist.
base::Result<std::optional<std::string>> user_string(std::string_view key, std::string_view name);
// Deletes a value; one that does not exist is fine.
base::Status delete_user_value(std::string_view key, std::string_view name);
// Deletes a key with everything under it; one that does not exist is fine.
base::Status delete_user_tree(std::string_view key);

// The full path of this process's executable.
base::Result<std::string> executable_path();

// Makes links of `scheme` start `exe_path` for the current user (Software\Classes\<scheme>).
base::Status register_url_scheme(std::string_view scheme, std::string_view exe_path);

inline constexpr std::string_view run_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Launch at login as a value of the current user's Run key: the quoted executable path and the
// arguments, quoted where they need it.
class Win32Autostart final : public Autostart {
 public:
  base::Status enable(std::string_view app_name, const std::vector<std::string>& args) override;
  base::Status disable(std::string_view app_name) override;
  base::Result<bool> is_enabled(std::string_view app_name) override;
};

}  // namespace morvane::platform::win32
