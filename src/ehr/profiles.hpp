#pragma once
// Record-system profiles: which desktop record systems the system knows and how their windows
// are recognised, locally by process name and title, through a remote-desktop client by the
// client's process name and the title. A built-in set, with ehr-profiles.json of the
// configuration folder merged over it once per process.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::platform {
class Shell;
}

namespace morvane::ehr {

inline constexpr std::string_view ehr_log_target = "morvane_deradez_desktop::ehr";
inline constexpr std::string_view ehr_profiles_file = "ehr-profiles.json";

struct EhrSystem {
  std::string id;
  std::string display_name;
  // Lower case, without ".exe"; entries are compared as stored.
  std::vector<std::string> process_names;
  std::vector<std::string> window_title_contains;
  friend bool operator==(const EhrSystem&, const EhrSystem&) = default;
};

struct ProfilesFile {
  std::vector<EhrSystem> systems;  // detection tries them in this order
  std::vector<std::string> remote_process_names;
  // System id to title fragments of a remote client's window, in ascending byte order of the id.
  std::map<std::string, std::vector<std::string>> remote_title_contains;
  friend bool operator==(const ProfilesFile&, const ProfilesFile&) = default;
};

// The built-in ehr-profiles.json, byte for byte.
std::string_view builtin_ehr_profiles_text();

// Reads a profiles document (records read leniently; a missing `id` or `displayName`, a
// repeated key or a value of the wrong type makes the whole document invalid).
base::Result<ProfilesFile> parse_ehr_profiles(std::string_view text);

// The user's set merged into the built-in one: systems replaced in place by id or appended, a
// non-empty remote client list replacing the built-in one, remote title lists replaced by key.
ProfilesFile merge_ehr_profiles(ProfilesFile builtin, ProfilesFile user);

// The built-in set merged with the user's ehr-profiles.json: no configuration folder, or a file
// that is absent, unreadable or not UTF-8, gives the built-in set silently; an invalid file is
// ignored with a warning.
ProfilesFile load_ehr_profiles(const platform::Shell& shell);

// The process-wide set: the first call loads it (concurrent first callers wait for that one
// load), every later call returns the same set, which is never changed or freed.
const ProfilesFile& ehr_profiles(const platform::Shell& shell);

}  // namespace morvane::ehr
