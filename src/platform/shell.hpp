#pragma once
// The desktop shell: known folders, the temporary folder, opening URLs and starting programs.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // The current user's roaming application-data folder (FOLDERID_RoamingAppData); an error with
  // the system's text when it cannot be obtained.
  virtual base::Result<std::filesystem::path> roaming_app_data() const = 0;
  // The user's temporary folder.
  virtual std::filesystem::path temp_dir() const = 0;
  // Hands a URL to the default handler; an error with the system's text when that fails.
  virtual base::Status open_url(std::string_view url) = 0;
  // Starts a program with arguments without waiting for it; an error with the system's text
  // when it cannot be started.
  virtual base::Status start_process(std::string_view program, const std::vector<std::string>& args) = 0;
};

}  // namespace morvane::platform
