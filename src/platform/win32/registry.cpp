/*
 * Keeps string values under HKEY_CURRENT_USER and builds launch at login and URL scheme
 * registration on top of them. The public functions take narrow text, convert it with to_wide
 * before touching the registry, and turn system codes into base::Status or base::Result. Launch at
 * login goes through the value helpers: enable writes a command made from executable_path and
 * quote_command_line, disable deletes it, is_enabled looks for it. Nothing is cached between
 * calls, so the registry itself is the only state.
 */
#include "platform/win32/registry.hpp"

#include "platform/win32/common.hpp"
#include "platform/win32/shell.hpp"

namespace morvane::platform::win32 {

namespace {

// Owns one open registry key and closes it on scope exit, early returns included. Copying is
// deleted because two owners would close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // For the API to write the opened handle into. Use it only while the object holds no key: a
  // handle already there would be overwritten and never closed.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Registry functions return their error code directly instead of setting the last error, so the
// code must come from `rc`.
base::Status check(LSTATUS rc) {
  if (rc == ERROR_SUCCESS) return {};
  return base::fail(system_error(static_cast<DWORD>(rc)));
}

}  // namespace

base::Status set_user_string(std::string_view key, std::string_view name, std::string_view value) {
  auto k = to_wide(key);
  auto n = to_wide(name);
  auto v = to_wide(value);
  // All three texts must convert before the key is created, so that bad input leaves no empty key
  // behind.
  for (auto* r : {&k, &n, &v}) {
    if (!*r) return base::fail(r->error());
  }
  Key opened;
  if (auto s = check(RegCreateKeyExW(HKEY_CURRENT_USER, k->c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, opened.out(),
                                     nullptr));
      !s) {
    return s;
  }
  // REG_SZ sizes count bytes and include the terminator: "abc" is (3 + 1) * 2 = 8 bytes.
  const auto bytes = static_cast<DWORD>((v->size() + 1) * sizeof(wchar_t));
  return check(RegSetValueExW(opened.get(), n->empty() ? nullptr : n->c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(v->c_str()), bytes));
}

// Asks for the size first, then reads. The value can grow between the two calls, so the pair is
// tried up to four times before ERROR_MORE_DATA is reported.
base::Result<std::optional<std::string>> user_string(std::string_view key, std::string_view name) {
  auto k = to_wide(key);
  auto n = to_wide(name);
  if (!k) return base::fail(k.error());
  if (!n) return base::fail(n.error());
  const wchar_t* value_name = n->empty() ? nullptr : n->c_str();
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = 0;
    LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, k->c_str(), value_name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>{};
    if (rc != ERROR_SUCCESS) return base::fail(system_error(static_cast<DWORD>(rc)));
    // One character more than the reported size: for "abc" the first call reports 8 bytes, so the
    // buffer holds 5 characters and 10 bytes are offered to the second call.
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegGetValueW(HKEY_CURRENT_USER, k->c_str(), value_name, RRF_RT_REG_SZ, nullptr, buf.data(), &bytes);
    if (rc == ERROR_MORE_DATA) continue;  // changed in between: ask again
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>{};
    if (rc != ERROR_SUCCESS) return base::fail(system_error(static_cast<DWORD>(rc)));
    // Drops the terminator and the spare room; the text ends at the first null character.
    buf.resize(wcsnlen(buf.c_str(), buf.size()));
    return std::optional<std::string>(from_wide(buf));
  }
  return base::fail(system_error(ERROR_MORE_DATA));
}

base::Status delete_user_value(std::string_view key, std::string_view name) {
  auto k = to_wide(key);
  auto n = to_wide(name);
  if (!k) return base::fail(k.error());
  if (!n) return base::fail(n.error());
  const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, k->c_str(), n->c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  return check(rc);
}

base::Status delete_user_tree(std::string_view key) {
  auto k = to_wide(key);
  if (!k) return base::fail(k.error());
  if (k->empty()) return base::fail(system_error(ERROR_INVALID_PARAMETER));  // never the whole hive
  // The order matters: RegDeleteKeyW refuses a key that still has subkeys, so the tree is emptied
  // first. If the key is gone by the second call, that counts as success.
  LSTATUS rc = RegDeleteTreeW(HKEY_CURRENT_USER, k->c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS) return check(rc);
  rc = RegDeleteKeyW(HKEY_CURRENT_USER, k->c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  return check(rc);
}

base::Result<std::string> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::fail(last_error());
    // A result equal to the buffer size means the path was cut off. The buffer then doubles from
    // 260 characters (520, 1040, ...) up to 33280, the first size past the 32768 limit, where a
    // path that still does not fit becomes an error.
    if (n < buf.size()) {
      buf.resize(n);
      return from_wide(buf);
    }
    if (buf.size() >= 32768) return base::fail(system_error(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

base::Status register_url_scheme(std::string_view scheme, std::string_view exe_path) {
  // The scheme names a registry key: anything but a plain scheme could write elsewhere.
  if (scheme.empty() || scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
                            std::string_view::npos) {
    return base::failf("not a URL scheme: {}", scheme);
  }
  const std::string key = "Software\\Classes\\" + std::string(scheme);
  const std::string exe(exe_path);
  // Each write depends on the one before succeeding; the first failure is returned and the values
  // already written stay. Calling again overwrites the same values.
  if (auto s = set_user_string(key, "", "URL:" + std::string(scheme) + " protocol"); !s) return s;
  if (auto s = set_user_string(key, "URL Protocol", ""); !s) return s;
  if (auto s = set_user_string(key + "\\DefaultIcon", "", exe + ",0"); !s) return s;
  // For C:\My Apps\a.exe the value is "C:\My Apps\a.exe" "%1", quotes included. The shell puts the
  // link in place of %1, and the quotes keep the path and the link one argument each.
  return set_user_string(key + "\\shell\\open\\command", "", "\"" + exe + "\" \"%1\"");
}

base::Status Win32Autostart::enable(std::string_view app_name, const std::vector<std::string>& args) {
  // An empty name would address the Run key's default value instead of an entry of this program.
  if (app_name.empty()) return base::fail(system_error(ERROR_INVALID_PARAMETER));
  auto exe = executable_path();
  if (!exe) return base::fail(exe.error());
  std::vector<std::wstring> words;
  for (const auto& a : args) {
    auto w = to_wide(a);
    if (!w) return base::fail(w.error());
    words.push_back(std::move(*w));
  }
  // The program path is always quoted: an unquoted path with blanks could start another program.
  std::string command = "\"" + *exe + "\"";
  if (!words.empty()) command += " " + from_wide(quote_command_line(words));
  return set_user_string(run_key, app_name, command);
}

base::Status Win32Autostart::disable(std::string_view app_name) {
  if (app_name.empty()) return base::fail(system_error(ERROR_INVALID_PARAMETER));
  return delete_user_value(run_key, app_name);
}

base::Result<bool> Win32Autostart::is_enabled(std::string_view app_name) {
  if (app_name.empty()) return false;
  auto v = user_string(run_key, app_name);
  if (!v) return base::fail(v.error());
  // Only the presence of the value counts; the command stored in it is not compared with the
  // current executable or arguments.
  return v->has_value();
}

}  // namespace morvane::platform::win32
