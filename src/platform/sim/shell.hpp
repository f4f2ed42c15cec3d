#pragma once
// The simulated shell: configurable folders, and a record of the URLs opened and the programs
// started, with failures on request.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace morvane::platform::sim {

class SimShell final : public Shell {
 public:
  // The text the simulated shell fails with when it has no roaming folder (the Windows wording).
  static constexpr std::string_view no_folder_text = "The system cannot find the file specified.";
  static constexpr std::string_view start_failed_text = "The system cannot find the file specified.";

  // Defaults: a roaming folder of this instance's own under the system's temporary folder
  // ("<temp>/morvane-sim-<pid>-<n>/roaming", not created), temporary folder the system's.
  SimShell();

  base::Result<std::filesystem::path> roaming_app_data() const override;
  std::filesystem::path temp_dir() const override;
  base::Status open_url(std::string_view url) override;
  base::Status start_process(std::string_view program, const std::vector<std::string>& args) override;

  // nullopt: the known folder cannot be obtained.
  void set_roaming_app_data(std::optional<std::filesystem::path> folder);
  void set_temp_dir(std::filesystem::path folder);
  // While set, open_url / start_process fail with `start_failed_text` and record nothing.
  void fail_open_url(bool on);
  void fail_start_process(bool on);

  struct StartedProcess {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const StartedProcess&, const StartedProcess&) = default;
  };
  std::vector<std::string> opened_urls() const;
  std::vector<StartedProcess> started_processes() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> roaming_;
  std::filesystem::path temp_;
  bool fail_open_url_ = false;
  bool fail_start_process_ = false;
  std::vector<std::string> urls_;
  std::vector<StartedProcess> processes_;
};

}  // namespace morvane::platform::sim
