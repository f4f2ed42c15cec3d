#pragma once
// The hotkey diagnostic log: a plain-text trace of the hotkey and dictation path in the user's
// temporary folder, for diagnosing hotkey trouble on a machine without a console. It is written
// only when MORVANE_DEBUG_LOG is exactly "1"; writing never fails visibly (a line that cannot be
// written is dropped). Lines are "[<unix seconds>] <text>"; the file restarts empty once it has
// grown past 1 MiB.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace morvane::platform {
class Environment;
class Shell;
}  // namespace morvane::platform

namespace morvane::hotkey {

class DebugLog {
 public:
  using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
  using TempDir = std::function<std::filesystem::path()>;

  static constexpr std::string_view file_name = "morvane-dictate-hotkey.log";
  static constexpr std::uintmax_t size_limit = 1'048'576;

  // The environment is read once, on first use; the temporary folder when the file is opened.
  DebugLog(EnvLookup env, TempDir temp_dir, std::shared_ptr<const base::Clock> clock);
  // The same over the platform's environment and shell.
  DebugLog(std::shared_ptr<const platform::Environment> env, std::shared_ptr<const platform::Shell> shell,
           std::shared_ptr<const base::Clock> clock);
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // Whether MORVANE_DEBUG_LOG was exactly "1" at the first call; fixed from then on.
  bool debug_log_enabled();
  // Writes one line (the text already formatted by the caller); never fails.
  void append_hotkey_log(std::string_view message);

 private:
  std::FILE* open(bool truncate);

  EnvLookup env_;
  TempDir temp_dir_;
  std::shared_ptr<const base::Clock> clock_;
  std::once_flag once_;
  bool enabled_ = false;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

}  // namespace morvane::hotkey
