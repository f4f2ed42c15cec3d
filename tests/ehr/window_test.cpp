/*
 * Runs the search for record-system windows against a simulated desktop and compares what it
 * recognises, in order. Each test fills a Desk with processes and windows, calls find_ehr_window
 * and reads the id, the window and the remote flag from each result. Three tests pass in the
 * profiles, the built-in set alone or with a user patch merged over it, while the last hands over
 * only the platform. Results point into the profiles they were matched against, so those must live
 * until the results have been read.
 */
#include "ehr/window.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "ehr/fixture.hpp"

namespace morvane::ehr {
namespace {

using platform::WindowHandle;
using testing::Desk;

struct Found {
  std::string ehr;
  WindowHandle window;
  bool remote;
  friend bool operator==(const Found&, const Found&) = default;
};

// Copies the id out of the system each result points to, so the returned list stays valid after
// the profiles are gone. The ordering test relies on this when it passes a temporary builtin().
std::vector<Found> found(const std::vector<EhrWindow>& windows) {
  std::vector<Found> out;
  for (const EhrWindow& w : windows) out.push_back({w.system->id, w.window, w.remote});
  return out;
}

ProfilesFile builtin() { return *parse_ehr_profiles(builtin_ehr_profiles_text()); }

TEST(FindEhrWindow, ModelledLocalAndRemoteRecordSystems) {
  Desk desk;
  const auto local = platform::sim::add_local_takecare(*desk.sim, *desk.uia);
  const auto remote = platform::sim::add_remote_cosmic(*desk.sim, *desk.uia);
  // The program's own windows never count, whatever their titles.
  desk.sim->add_window(desk.sim->current_process_id(), {.title = "TakeCare Cosmic"});
  const ProfilesFile profiles = builtin();
  log::Capture capture;
  const auto windows = find_ehr_window(*desk.sim, profiles);
  // The hidden and the untitled TakeCare windows and the print-server client window are not
  // record windows.
  EXPECT_EQ(found(windows), (std::vector<Found>{{"takecare", local.window, false}, {"cosmic", remote.window, true}}));
  // Compares addresses, not contents: the result refers to the second entry of the caller's own
  // profiles object and not to a copy.
  EXPECT_EQ(windows[0].system, &profiles.systems[1]);
  // A wrong match can be told from the log: the process and the entries that matched, never the
  // title with its patient.
  const auto lines = capture.texts(ehr_win_log_target);
  // Two lines for two matches, so the windows that were passed over leave no line. The assertion
  // also guards the indexing below.
  ASSERT_EQ(lines.size(), 2u);
  // The fragment is empty because this local match needed only the process name. The remote match
  // below also logs the title fragment that picked the system.
  EXPECT_EQ(lines[0], "ehr window recognised ehr=takecare remote=false process=takecare entry=takecare fragment=");
  EXPECT_EQ(lines[1], "ehr window recognised ehr=cosmic remote=true process=mstsc entry=mstsc fragment=cosmic");
  for (const auto& l : lines) EXPECT_EQ(l.find("tolvan"), std::string::npos);
}

TEST(FindEhrWindow, MatchingRules) {
  // The image is a full path, from which matching takes the lower-cased stem: C:\Cosmic\Cosmic.exe
  // is compared as cosmic. Each expected pair holds the system id and the remote flag, and an
  // empty list means that the window is not recognised.
  struct Case {
    const char* name;
    std::string image;
    std::string title;
    std::string profiles_patch;  // a user file merged over the built-in set, or empty
    std::vector<std::pair<std::string, bool>> expect;
  } cases[] = {
      {"image file name in capitals", R"(C:\Cosmic\Cosmic.exe)", "Journal", "", {{"cosmic", false}}},
      {"containment in the process name", R"(C:\x\cosmicclient.exe)", "X", "", {{"cosmic", false}}},
      {"second process name of a profile", R"(C:\x\PowerChart.exe)", "PowerChart", "", {{"millennium", false}}},
      {"title lower-cased in full", R"(C:\x\mstsc.exe)", "TAKECARE - SERVER 3", "", {{"takecare", true}}},
      {"remote window naming no system", R"(C:\x\mstsc.exe)", "Fileserver", "", {}},
      {"local before remote, first profile wins", R"(C:\x\cosmic.exe)", "TakeCare", "", {{"cosmic", false}}},
      {"other program", R"(C:\x\notepad.exe)", "cosmic - Anteckningar", "", {}},
      {"empty process names never match locally", R"(C:\x\nova.exe)", "nova journal",
       R"({"systems": [{"id": "nova", "displayName": "N", "processNames": [], "windowTitleContains": ["nova"]}]})", {}},
      {"title fragment required", R"(C:\x\nova.exe)", "Nova start",
       R"({"systems": [{"id": "nova", "displayName": "N", "processNames": ["nova"], "windowTitleContains": ["journal"]}]})", {}},
      {"title fragment present", R"(C:\x\nova.exe)", "Nova JOURNAL",
       R"({"systems": [{"id": "nova", "displayName": "N", "processNames": ["nova"], "windowTitleContains": ["journal"]}]})",
       {{"nova", false}}},
      {"empty title fragment matches every title", R"(C:\x\nova.exe)", "x",
       R"({"systems": [{"id": "nova", "displayName": "N", "processNames": ["nova"], "windowTitleContains": [""]}]})",
       {{"nova", false}}},
      {"empty process-name entry is ignored", R"(C:\x\other.exe)", "x",
       R"({"systems": [{"id": "nova", "displayName": "N", "processNames": [""]}]})", {}},
      {"empty remote client entry makes every process a client", R"(C:\x\explorer.exe)", "Melior - mapp",
       R"({"remoteProcessNames": [""]})", {{"melior", true}}},
      {"empty remote title fragment is ignored", R"(C:\x\mstsc.exe)", "x",
       R"({"remoteTitleContains": {"cosmic": [""]}})", {}},
      {"capitals in an entry never match", R"(C:\x\Nova.exe)", "Nova",
       R"({"systems": [{"id": "nova", "displayName": "N", "processNames": ["Nova"]}]})", {}},
      {"a dotted name keeps its stem", R"(C:\x\.cosmic)", "x", "", {{"cosmic", false}}},
      {"İ in the title lower-cases to i and a dot", R"(C:\x\mstsc.exe)", "MELİOR",
       R"({"remoteTitleContains": {"melior": ["meli\u0307or"]}})", {{"melior", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    const auto pid = desk.sim->add_process(c.image);
    desk.sim->add_window(pid, {.title = c.title});
    ProfilesFile profiles = builtin();
    // The patch adds to the built-in set and does not replace it: the case that changes only
    // remoteProcessNames still finds the built-in melior.
    if (!c.profiles_patch.empty()) profiles = merge_ehr_profiles(profiles, *parse_ehr_profiles(c.profiles_patch));
    std::vector<std::pair<std::string, bool>> got;
    for (const EhrWindow& w : find_ehr_window(*desk.sim, profiles)) got.emplace_back(w.system->id, w.remote);
    EXPECT_EQ(got, c.expect);
  }
}

TEST(FindEhrWindow, VisibilityTitlesProcessesAndOrder) {
  Desk desk;
  const auto cosmic = desk.sim->add_process(R"(C:\Cosmic\Cosmic.exe)");
  const auto a = desk.sim->add_window(cosmic, {.title = "Cosmic 1"});
  desk.sim->add_window(cosmic, {.title = ""});
  desk.sim->add_window(cosmic, {.title = "Cosmic dold", .visible = false});
  const auto minimised = desk.sim->add_window(cosmic, {.title = "Cosmic 2"});
  // Minimising is not hiding: this window is still expected in the result, unlike the one created
  // with visible = false.
  desk.sim->set_minimized(minimised, true);
  // The name of this process cannot be read, so its window is left out although the title and path
  // are those of the Melior process below.
  const auto closed = desk.sim->add_process(R"(C:\Melior\Melior.exe)", /*queryable=*/false);
  desk.sim->add_window(closed, {.title = "Melior"});
  const auto melior = desk.sim->add_process(R"(C:\Melior\Melior.exe)");
  const auto m = desk.sim->add_window(melior, {.title = "Melior"});
  desk.sim->focus(m);  // front of the enumeration order
  // The order is that of the window enumeration, front first, not that of the profiles. The
  // temporary profiles live until the end of this statement, long enough for found() to copy the
  // ids.
  EXPECT_EQ(found(find_ehr_window(*desk.sim, builtin())),
            (std::vector<Found>{{"melior", m, false}, {"cosmic", a, false}, {"cosmic", minimised, false}}));
}

TEST(FindEhrWindow, PlatformFormUsesTheProcessWideProfiles) {
  Desk desk;
  const auto local = platform::sim::add_local_takecare(*desk.sim, *desk.uia);
  const auto p = desk.platform();
  const auto windows = find_ehr_window(p);
  // Stops the test on an empty result, since the next lines index the first element.
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[0].window, local.window);
  EXPECT_EQ(windows[0].system->id, "takecare");
}

}  // namespace
}  // namespace morvane::ehr
