#pragma once
// One instance per user session: a named mutex claims the slot, and a message-only window of
// the first instance receives the later launches' command lines (WM_COPYDATA).

#include <memory>
#include <optional>

#include "platform/single_instance.hpp"

namespace morvane::platform::win32 {

class Win32SingleInstance final : public SingleInstance {
 public:
  Win32SingleInstance();
  ~Win32SingleInstance() override;
  base::Result<bool> acquire(std::string_view app_id, const SecondLaunch& self,
                             std::function<void(SecondLaunch)> on_second_launch) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The message a second launch sends, and its reading (exposed for the checks of the format).
std::string encode_second_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(std::string_view data);

}  // namespace morvane::platform::win32
