#pragma once
// One instance per user on POSIX systems. The first instance holds an exclusive lock on a file
// in a folder of the user's own and listens on a Unix-domain socket beside it; a later launch
// finds the lock taken, connects, sends its command line and working folder as one framed JSON
// message, waits for the first instance's acknowledgement and ends. The lock goes with the
// process that held it, so the socket file of an instance that died is simply taken over. Both
// ends check that the peer runs as the same user.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/single_instance.hpp"

namespace morvane::platform::posix {

class PosixSingleInstance final : public SingleInstance {
 public:
  // `folder`: where the lock and the socket live ($XDG_RUNTIME_DIR or the configuration folder);
  // it is made (private to the user) when missing.
  explicit PosixSingleInstance(std::filesystem::path folder);
  ~PosixSingleInstance() override;
  base::Result<bool> acquire(std::string_view app_id, const SecondLaunch& self,
                             std::function<void(SecondLaunch)> on_second_launch) override;

  // The socket's path for an application in `folder`, named per user and application.
  static std::filesystem::path socket_path(const std::filesystem::path& folder, std::string_view app_id);

  struct State;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<State> state_;
};

// The framed message of a second launch: four bytes of length (big-endian), then the JSON text
// {"args": [...], "cwd": "..."}. Texts that are not UTF-8 travel with their bad bytes replaced.
std::string encode_launch_message(const SecondLaunch& launch);
// Reads the JSON text of one message (without its length); nullopt for anything else.
std::optional<SecondLaunch> decode_launch_message(std::string_view json_text);

// The largest message the first instance reads.
inline constexpr std::size_t max_launch_message = 1 << 20;

}  // namespace morvane::platform::posix
