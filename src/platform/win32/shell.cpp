/*
 * Finds the user's folders, opens links, starts programs and reads environment variables through
 * the Win32 API. Links are filtered by has_own_scheme before ShellExecuteW sees them. Programs go
 * through quote_command_line, which joins the words into the single string CreateProcessW takes;
 * the launch-at-login code uses the same function. The objects hold no state, so each call stands
 * alone and asks the system afresh.
 */
#include "platform/win32/shell.hpp"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <knownfolders.h>

#include "base/unicode.hpp"
#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

namespace {

bool has_own_scheme(std::string_view url) {
  const auto colon = url.find(':');
  // One letter before the colon is a drive ("C:\..."), not a scheme.
  if (colon == std::string_view::npos || colon < 2) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && !(i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme != "file";
}

}  // namespace

base::Result<std::filesystem::path> Win32Shell::roaming_app_data() const {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    // SHGetKnownFolderPath leaves freeing the string to the caller even when it fails.
    if (path) CoTaskMemFree(path);
    return base::fail(system_error(static_cast<DWORD>(hr)));
  }
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

std::filesystem::path Win32Shell::temp_dir() const {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // Zero is a failure, and a count beyond the buffer is the size needed, not a length. Both fall
  // back to the standard library's answer.
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::temp_directory_path();
  return std::filesystem::path(std::wstring(buf, n));
}

base::Status Win32Shell::open_url(std::string_view url) {
  if (!has_own_scheme(url)) return base::failf("not a link that can be opened: {}", url);
  auto wide = to_wide(url);
  if (!wide) return base::fail(wide.error());
  // Cleared so that an older error of this thread is not taken for this call's. ShellExecuteW
  // reports success as a value above 32; below that the last error is preferred, and the returned
  // code is translated only when none was set.
  SetLastError(ERROR_SUCCESS);
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return {};
  DWORD code = GetLastError();
  if (code == ERROR_SUCCESS) {
    switch (result) {
      case SE_ERR_NOASSOC:
      case SE_ERR_ASSOCINCOMPLETE: code = ERROR_NO_ASSOCIATION; break;
      case SE_ERR_ACCESSDENIED: code = ERROR_ACCESS_DENIED; break;
      case SE_ERR_OOM: code = ERROR_NOT_ENOUGH_MEMORY; break;
      default: code = ERROR_FILE_NOT_FOUND; break;
    }
  }
  return base::fail(system_error(code));
}

std::wstring quote_command_line(const std::vector<std::wstring>& args) {
  std::wstring out;
  for (const auto& arg : args) {
    if (!out.empty()) out += L' ';
    // Words without blanks or quotes go in unchanged, backslashes included. An empty word must be
    // quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      out += arg;
      continue;
    }
    out += L'"';
    // Counts the backslashes held back until the next character shows whether they need doubling.
    // In a"b the quote is written as \", and in a\"b the one backslash becomes 1 * 2 + 1 = 3
    // before the quote.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless they precede a quote: then each one is doubled.
      if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
      else out.append(backslashes, L'\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
  }
  return out;
}

base::Status Win32Shell::start_process(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::wstring> words;
  for (std::string_view a : [&] {
         std::vector<std::string_view> all{program};
         all.insert(all.end(), args.begin(), args.end());
         return all;
       }()) {
    auto w = to_wide(a);
    if (!w) return base::fail(w.error());
    // The command line ends at the first null character, so a word holding one would silently lose
    // the rest of the line.
    if (w->find(L'\0') != std::wstring::npos) return base::fail(system_error(ERROR_INVALID_PARAMETER));
    words.push_back(std::move(*w));
  }
  std::wstring line = quote_command_line(words);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // With no application name, the program is taken from the first word of the line, which is why
  // it is quoted like the arguments. CreateProcessW may write into the line, so it needs a mutable
  // buffer.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return base::fail(last_error());
  }
  // Closing the handles does not end the new process; it runs on and is not waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::optional<std::string> Win32Environment::get(std::string_view name) const {
  auto wide = to_wide(name);
  if (!wide || wide->empty() || wide->find(L'=') != std::wstring::npos) return std::nullopt;
  std::wstring buf(256, L'\0');
  for (;;) {
    // A result of 0 means either a missing variable or an empty one. Clearing the last error first
    // lets the two be told apart: missing gives nullopt, empty gives "".
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide->c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    // Too small a buffer makes `n` the size needed, terminator included: a 300-character value
    // returns 301, and the next pass returns 300, which fits. The loop also covers a value that
    // grows in between.
    buf.resize(n);
  }
  auto value = unicode::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), buf.size()));
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace morvane::platform::win32
