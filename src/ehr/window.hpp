#pragma once
// Finding the open windows of known record systems: the record system's own windows (local)
// and remote-desktop or application-virtualisation clients showing a session of it (remote).

#include <cstdint>
#include <string>
#include <vector>

#include "ehr/profiles.hpp"
#include "platform/windows.hpp"

namespace morvane::platform {
struct Platform;
}

namespace morvane::ehr {

inline constexpr std::string_view ehr_win_log_target = "morvane_deradez_desktop::ehr::win";

struct TopLevelWindow {
  std::string title;  // fully lower-cased
  platform::WindowHandle window = platform::no_window;
  std::uint32_t process_id = 0;
};

struct EhrWindow {
  const EhrSystem* system = nullptr;  // into a profile set that outlives the record
  platform::WindowHandle window = platform::no_window;
  bool remote = false;
};

// The visible, titled top-level windows in enumeration order.
std::vector<TopLevelWindow> top_level_windows(const platform::Windows& windows);

// The record windows of the desktop in enumeration order, each at most once; the program's own
// windows are never among them. Never fails; a window whose process cannot be named is skipped.
std::vector<EhrWindow> find_ehr_window(const platform::Windows& windows, const ProfilesFile& profiles);
// The same against the process-wide profile set.
std::vector<EhrWindow> find_ehr_window(const platform::Platform& platform);

}  // namespace morvane::ehr
