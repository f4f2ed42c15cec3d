// ehr-profiles.json from the user: any text reads or fails; what reads merges over the built-in
// profiles without losing one of them.
#include <algorithm>

#include "check.hpp"
#include "ehr/profiles.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto user = ehr::parse_ehr_profiles(fuzz::as_text(data, size));
  if (!user) return 0;
  static const ehr::ProfilesFile builtin = *ehr::parse_ehr_profiles(ehr::builtin_ehr_profiles_text());
  const ehr::ProfilesFile merged = ehr::merge_ehr_profiles(builtin, *user);
  for (const auto& system : builtin.systems) {
    fuzz::check(std::any_of(merged.systems.begin(), merged.systems.end(),
                            [&](const auto& s) { return s.id == system.id; }),
                "a built-in system stays (replaced or not)");
  }
  return 0;
}
