/*
 * Walks the desktop's visible, titled windows and picks out those that belong to a known record
 * system. Each candidate can go through two rounds: first its process name, and where the profile
 * asks for it its title, is compared with the systems' own entries; if none fits, it is tried as a
 * remote client whose title names a system. The first fit in profile order ends the search for
 * that window. Results point into the given profiles, so these must outlive them.
 */
#include "ehr/window.hpp"

#include <map>
#include <optional>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "context/context.hpp"
#include "platform/platform.hpp"

namespace morvane::ehr {

namespace {

bool contains(std::string_view haystack, std::string_view piece) { return haystack.find(piece) != std::string_view::npos; }

// The entry of `entries` that occurs in `text`, empty entries skipped unless `empty_matches`.
const std::string* match_in(const std::vector<std::string>& entries, std::string_view text, bool empty_matches) {
  for (const std::string& e : entries) {
    // An empty string is found at position 0 of whatever it is searched in, so without this skip a
    // blank entry would match every text.
    if (e.empty() && !empty_matches) continue;
    if (contains(text, e)) return &e;
  }
  return nullptr;
}

}  // namespace

std::vector<TopLevelWindow> top_level_windows(const platform::Windows& windows) {
  std::vector<TopLevelWindow> out;
  for (platform::WindowHandle w : windows.top_level_windows()) {
    if (!windows.is_visible(w)) continue;
    std::string title = windows.title(w);
    if (title.empty()) continue;
    auto thread = windows.window_thread(w);
    if (!thread) continue;  // gone since the enumeration
    // The comparison later on is exact, so a title fragment holding upper-case letters cannot
    // match the lowered title.
    out.push_back({unicode::to_lower(title), w, thread->process_id});
  }
  return out;
}

std::vector<EhrWindow> find_ehr_window(const platform::Windows& windows, const ProfilesFile& profiles) {
  const std::uint32_t own_pid = windows.current_process_id();
  // One lookup per process id. A failed lookup is stored as nullopt, so further windows of that
  // process are passed over without asking again.
  std::map<std::uint32_t, std::optional<std::string>> names;
  std::vector<EhrWindow> found;
  for (const TopLevelWindow& candidate : top_level_windows(windows)) {
    if (candidate.process_id == own_pid) continue;
    auto it = names.find(candidate.process_id);
    if (it == names.end()) {
      it = names.emplace(candidate.process_id, context::process_name_for_pid(windows, candidate.process_id)).first;
    }
    if (!it->second) continue;
    const std::string name = context::normalize_process_name(*it->second);

    // The matched entries are logged, not the title: record-window titles carry patient names
    // and identity numbers.
    const auto note = [&](const EhrSystem& system, bool remote, std::string_view entry, std::string_view fragment) {
      log::debug(ehr_win_log_target, "ehr window recognised",
                 {{"ehr", system.id}, {"remote", remote}, {"process", name}, {"entry", entry}, {"fragment", fragment}});
    };

    bool matched = false;
    for (const EhrSystem& system : profiles.systems) {
      const std::string* entry = match_in(system.process_names, name, false);
      if (!entry) continue;
      const std::string* fragment = nullptr;
      // With no titles listed the process name decides alone. With a list, a miss moves on to the
      // next system, so two systems sharing a process name can be told apart by title.
      if (!system.window_title_contains.empty()) {
        fragment = match_in(system.window_title_contains, candidate.title, true);
        if (!fragment) continue;
      }
      note(system, false, *entry, fragment ? std::string_view(*fragment) : std::string_view());
      found.push_back({&system, candidate.window, false});
      matched = true;
      break;
    }
    if (matched) continue;

    const std::string* client = match_in(profiles.remote_process_names, name, true);
    if (!client) continue;
    for (const EhrSystem& system : profiles.systems) {
      auto titles = profiles.remote_title_contains.find(system.id);
      if (titles == profiles.remote_title_contains.end()) continue;
      // The client's process name does not tell which system it shows, so blank fragments are
      // skipped here; one would claim every client window for this system.
      const std::string* fragment = match_in(titles->second, candidate.title, false);
      if (!fragment) continue;
      note(system, true, *client, *fragment);
      found.push_back({&system, candidate.window, true});
      break;
    }
  }
  return found;
}

std::vector<EhrWindow> find_ehr_window(const platform::Platform& platform) {
  return find_ehr_window(*platform.windows, ehr_profiles(*platform.shell));
}

}  // namespace morvane::ehr
