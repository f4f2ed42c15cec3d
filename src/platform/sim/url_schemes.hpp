#pragma once
// URL schemes on the simulated desktop: the registrations the current user's desktop holds, for
// a given executable path, with failures on request.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/url_schemes.hpp"

namespace morvane::platform::sim {

class SimUrlSchemes final : public UrlSchemes {
 public:
  explicit SimUrlSchemes(std::string exe_path);
  base::Status register_scheme(std::string_view scheme) override;
  base::Result<std::optional<SchemeRegistration>> registration(std::string_view scheme) override;

  // Every later registration fails with `message` until cleared with nullopt.
  void set_failure(std::optional<std::string> message);
  // The program moved: later registrations name this path.
  void set_exe_path(std::string exe_path);

 private:
  mutable std::mutex mu_;
  std::string exe_;
  std::map<std::string, SchemeRegistration, std::less<>> schemes_;
  std::optional<std::string> failure_;
};

}  // namespace morvane::platform::sim
