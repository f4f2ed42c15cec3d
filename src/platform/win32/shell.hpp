#pragma once
// The shell on Windows: known folders, the temporary folder, ShellExecuteW "open" for links,
// CreateProcessW for programs; and the process environment.

#include "platform/env.hpp"
#include "platform/shell.hpp"

namespace morvane::platform::win32 {

class Win32Shell final : public Shell {
 public:
  base::Result<std::filesystem::path> roaming_app_data() const override;
  std::filesystem::path temp_dir() const override;
  // Only URLs with a scheme of their own are handed on; a bare path or a file: URL would make the
  // shell open (and possibly run) a local file.
  base::Status open_url(std::string_view url) override;
  base::Status start_process(std::string_view program, const std::vector<std::string>& args) override;
};

class Win32Environment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

// The command line that makes CommandLineToArgvW (and the C runtime) see exactly `args`.
std::wstring quote_command_line(const std::vector<std::wstring>& args);

}  // namespace morvane::platform::win32
