#pragma once
// One instance per user session. The first launch claims the application's slot; a later launch
// hands its command line to the first one and ends.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::platform {

// What a second launch passed on to the first.
struct SecondLaunch {
  std::vector<std::string> args;  // the second process's command line, program path first
  std::string cwd;                // its working folder
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Claims the slot named `app_id`. True: this process is the first instance, and every later
  // launch reaches `on_second_launch` (on a thread of the backend's choosing). False: another
  // instance holds the slot and has been handed `self`; this process should end.
  virtual base::Result<bool> acquire(std::string_view app_id, const SecondLaunch& self,
                                     std::function<void(SecondLaunch)> on_second_launch) = 0;
};

}  // namespace morvane::platform
