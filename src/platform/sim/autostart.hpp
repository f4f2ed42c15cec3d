#pragma once
// Launch at login on the simulated desktop: the entries a login would start, with failures on
// request.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace morvane::platform::sim {

class SimAutostart final : public Autostart {
 public:
  base::Status enable(std::string_view app_name, const std::vector<std::string>& args) override;
  base::Status disable(std::string_view app_name) override;
  base::Result<bool> is_enabled(std::string_view app_name) override;

  // The arguments of an entry, or nullopt when there is none.
  std::optional<std::vector<std::string>> entry(std::string_view app_name) const;
  // Every later call fails with `message` until cleared with nullopt.
  void set_failure(std::optional<std::string> message);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> entries_;
  std::optional<std::string> failure_;
};

}  // namespace morvane::platform::sim
