#include "hotkey/debug_log.hpp"

#include <chrono>

#include <sys/stat.h>

#include <fmt/format.h>

namespace morvane::hotkey {

DebugLog::DebugLog(EnvLookup env, TempDir temp_dir, std::shared_ptr<const base::Clock> clock)
    : env_(std::move(env)), temp_dir_(std::move(temp_dir)), clock_(std::move(clock)) {}

DebugLog::~DebugLog() {
  if (file_) std::fclose(file_);
}

bool DebugLog::debug_log_enabled() {
  std::call_once(once_, [&] {
    auto value = env_ ? env_("MORVANE_DEBUG_LOG") : std::nullopt;
    enabled_ = value && *value == "1";
  });
  return enabled_;
}

std::FILE* DebugLog::open(bool truncate) {
  if (!temp_dir_) return nullptr;
  auto path = temp_dir_() / std::string(file_name);
#ifdef _WIN32
  // The wide form: user names (and so temporary folders) often hold letters outside the ANSI
  // code page.
  return ::_wfopen(path.c_str(), truncate ? L"wb" : L"ab");
#else
  return std::fopen(path.c_str(), truncate ? "wb" : "ab");
#endif
}

void DebugLog::append_hotkey_log(std::string_view message) {
  if (!debug_log_enabled()) return;
  std::lock_guard lock(mu_);
  bool reopen = file_ == nullptr;
  bool truncate = false;
  if (file_) {
    // Measured only while a file is open, so a run's first line lands in whatever an earlier
    // run left behind and the restart happens on the line after.
    struct stat st {};
    if (::fstat(fileno(file_), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > size_limit) {
      reopen = true;
      truncate = true;
    }
  }
  if (reopen) {
    std::FILE* fresh = open(truncate);
    if (file_) std::fclose(file_);
    file_ = fresh;
    if (!file_) return;
  }
  auto since_epoch = clock_->wall_now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) seconds = 0;
  auto line = fmt::format("[{}] {}\n", seconds, message);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace morvane::hotkey
