#pragma once
// Injection profiles: per application, the injectors to try and in which order. A built-in set
// that the user may extend or override with injection-profiles.json in the configuration folder.

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::injection {

class Injector;

inline constexpr std::string_view profiles_log_target = "morvane_deradez_desktop::injection::profiles";
inline constexpr std::string_view injection_profiles_file = "injection-profiles.json";

struct InjectionProfiles {
  // The chain of an application without an entry of its own ("default" in the file).
  std::vector<std::string> default_injectors;
  // Application key (normalised process name) to injector names, keys in ascending byte order.
  std::map<std::string, std::vector<std::string>> apps;
  friend bool operator==(const InjectionProfiles&, const InjectionProfiles&) = default;
};

// The built-in profiles as stored (CRLF line ends, two-space indentation).
std::string_view builtin_profiles_text();

// Reads a profiles document: an object with the optional members "default" (array of strings)
// and "apps" (object of arrays of strings); other members are ignored; a member given twice or
// any other shape is an error that says where.
base::Result<InjectionProfiles> load_injection_profiles(std::string_view json_text);

// The built-in profiles with injection-profiles.json of `config_dir` merged over them (a
// non-empty "default" replaces the built-in one; each app key, lower-cased, replaces or adds
// its entry). A missing or unreadable file means the built-ins; an invalid one is reported in
// a WARN line naming the file and otherwise ignored. Never fails.
InjectionProfiles build_injection_profiles(const std::filesystem::path& config_dir);

// The injectors to try for a process, in order: the entry for exactly that (normalised) name,
// else that of the first key contained in it, else the default list; unknown names skipped;
// all registered injectors when nothing is left; "wmpaste" put in front unless listed.
std::vector<Injector*> injector_chain_for(std::span<const std::unique_ptr<Injector>> injectors,
                                          const InjectionProfiles& profiles, std::string_view process_name);

// The one injector used for live text and its deletion: "keystroke" when registered, else the
// head of the chain; "no injector available" when nothing is registered.
base::Result<Injector*> select_injector(std::span<const std::unique_ptr<Injector>> injectors,
                                        const InjectionProfiles& profiles, std::string_view process_name);

}  // namespace morvane::injection
