/*
 * Answers two queries as JSON by joining the process-wide profiles with the windows found at the
 * time of the call. The full status also brings in the stored field memory and the last learning
 * status, while the shorter query picks a single window. Windows are searched for again on each
 * call, so two calls can differ.
 */
#include "ehr/status.hpp"

#include <tuple>
#include <vector>

#include "ehr/fieldmap.hpp"
#include "ehr/learn.hpp"
#include "ehr/profiles.hpp"
#include "ehr/window.hpp"

namespace morvane::ehr {

json::Value collect_ehr_status(const platform::Platform& platform) {
  FieldMaps memory;
  // Without a path the memory stays empty, and each system is still listed, with an empty learned
  // list.
  if (auto path = ehr_fields_path(*platform.shell)) memory = load_field_memory(*path);
  const ProfilesFile& profiles = ehr_profiles(*platform.shell);

  json::Value systems = json::Value::array();
  for (const EhrSystem& s : profiles.systems) {
    json::Value learned = json::Value::array();
    if (auto it = memory.systems.find(s.id); it != memory.systems.end()) {
      // Only the headings go out; the locators stay behind.
      for (const auto& [heading, locator] : it->second) learned.push_back(heading);
    }
    json::Value one = json::Value::object();
    one.push("ehr", s.id);
    one.push("displayName", s.display_name);
    one.push("learned", std::move(learned));
    systems.push_back(std::move(one));
  }

  json::Value windows = json::Value::array();
  std::vector<std::tuple<std::string, std::string, bool>> seen;
  for (const EhrWindow& w : find_ehr_window(*platform.windows, profiles)) {
    // Windows that would look alike in the answer are merged: two local windows and one remote
    // window of the same system give two entries.
    auto key = std::make_tuple(w.system->id, w.system->display_name, w.remote);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    json::Value one = json::Value::object();
    one.push("ehr", w.system->id);
    one.push("displayName", w.system->display_name);
    one.push("remote", w.remote);
    windows.push_back(std::move(one));
  }

  json::Value out = json::Value::object();
  out.push("windows", std::move(windows));
  out.push("systems", std::move(systems));
  auto learn = last_learn_status();
  out.push("learn", learn ? write_learn_status(*learn) : json::Value());
  return out;
}

json::Value find_active_ehr(const platform::Platform& platform, const std::optional<std::string>& preferred) {
  const std::vector<EhrWindow> windows = find_ehr_window(*platform.windows, ehr_profiles(*platform.shell));
  if (windows.empty()) return json::Value();
  // The first window is the fallback, kept when the preferred system has no window open. The
  // pointer refers into the local vector, which must outlive the last use of it.
  const EhrWindow* chosen = &windows.front();
  if (preferred) {
    for (const EhrWindow& w : windows) {
      if (w.system->id == *preferred) {
        chosen = &w;
        break;
      }
    }
  }
  json::Value out = json::Value::object();
  out.push("ehr", chosen->system->id);
  out.push("displayName", chosen->system->display_name);
  return out;
}

}  // namespace morvane::ehr
