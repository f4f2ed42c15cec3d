/*
 * Checks how record-system profiles are loaded: a user's JSON file in the config folder is merged
 * over a built-in set, and the outcome is compared with that set. A scenario gets its own
 * simulated Desk, writes the file there before calling the loader, then reads back the merged
 * systems, client names and title fragments. A log capture tells the outcomes apart: an accepted
 * or unreadable file logs nothing, while an invalid one logs a single warning. The last test
 * covers the process-wide set, which is shared state and outlives the Desk it was loaded from.
 */
#include "ehr/profiles.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/log.hpp"
#include "ehr/fixture.hpp"

namespace morvane::ehr {
namespace {

using testing::Desk;

std::vector<std::string> ids(const ProfilesFile& p) {
  std::vector<std::string> out;
  for (const auto& s : p.systems) out.push_back(s.id);
  return out;
}

// The order counts: ids are compared as a sequence, and tests index systems[1] and systems[2] by
// these positions.
const std::vector<std::string> builtin_ids = {"cosmic", "takecare", "millennium", "melior"};
const std::vector<std::string> builtin_clients = {"wfica32", "cdviewer", "mstsc", "msrdc"};

TEST(EhrProfiles, BuiltInTextAndSet) {
  const std::string_view text = builtin_ehr_profiles_text();
  // The exact byte count pins the embedded text, so any edit to it has to change this number too.
  EXPECT_EQ(text.size(), 810u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_NE(text.find("      \"processNames\": [\"powerchart\", \"millennium\"],\n"), std::string_view::npos);

  Desk desk;
  const ProfilesFile p = load_ehr_profiles(*desk.shell);
  EXPECT_EQ(ids(p), builtin_ids);
  EXPECT_EQ(p.remote_process_names, builtin_clients);
  EXPECT_EQ(p.systems[2], (EhrSystem{"millennium", "Millennium", {"powerchart", "millennium"}, {}}));
  EXPECT_EQ(p.systems[1].display_name, "TakeCare");
  const std::map<std::string, std::vector<std::string>> titles = {
      {"cosmic", {"cosmic"}}, {"melior", {"melior"}}, {"millennium", {"powerchart", "millennium"}}, {"takecare", {"takecare"}}};
  EXPECT_EQ(p.remote_title_contains, titles);
}

TEST(EhrProfiles, UserFileMergesOverTheBuiltInSet) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const ProfilesFile&)> check;
  } cases[] = {
      {"replacing takecare in place",
       R"({"systems": [{"id": "takecare", "displayName": "TC", "processNames": ["tc2"]}]})",
       [](const ProfilesFile& p) {
         // Replacement keeps the position: the user's entry stays at index 1 instead of moving to
         // the end.
         EXPECT_EQ(ids(p), builtin_ids);
         EXPECT_EQ(p.systems[1], (EhrSystem{"takecare", "TC", {"tc2"}, {}}));
         EXPECT_EQ(p.remote_process_names, builtin_clients);
         EXPECT_EQ(p.remote_title_contains.at("takecare"), std::vector<std::string>{"takecare"});
       }},
      {"a new system appended, a later duplicate replacing the earlier",
       R"({"systems": [{"id": "nova", "displayName": "Nova 1"}, {"id": "nova", "displayName": "Nova 2"}]})",
       [](const ProfilesFile& p) {
         // Entries merge one by one, so the second "nova" finds the first at index 4 and replaces
         // it: five systems, not six.
         EXPECT_EQ(ids(p), (std::vector<std::string>{"cosmic", "takecare", "millennium", "melior", "nova"}));
         EXPECT_EQ(p.systems[4].display_name, "Nova 2");
         // A new system gets no title entry of its own; the user's file has to supply one.
         EXPECT_FALSE(p.remote_title_contains.contains("nova"));
       }},
      {"an empty client list keeps the built-in one",
       R"({"remoteProcessNames": []})",
       [](const ProfilesFile& p) { EXPECT_EQ(p.remote_process_names, builtin_clients); }},
      {"one client replaces all four",
       R"({"remoteProcessNames": ["vmware-view"]})",
       [](const ProfilesFile& p) { EXPECT_EQ(p.remote_process_names, std::vector<std::string>{"vmware-view"}); }},
      {"one title key replaced, the others kept",
       R"({"remoteTitleContains": {"melior": ["melior", "vård"]}})",
       [](const ProfilesFile& p) {
         // Titles merge key by key, unlike the client list, which is replaced as a whole when it
         // is not empty.
         EXPECT_EQ(p.remote_title_contains.size(), 4u);
         EXPECT_EQ(p.remote_title_contains.at("melior"), (std::vector<std::string>{"melior", "vård"}));
         EXPECT_EQ(p.remote_title_contains.at("cosmic"), std::vector<std::string>{"cosmic"});
       }},
      {"extra keys at every level, a record as an array, an empty process-name entry",
       R"({"x": 1, "systems": [["nova", "Nova", ["", "nova"]], {"id": "y", "displayName": "Y", "z": {}}],
           "remoteTitleContains": {"nova": ["nova"]}})",
       [](const ProfilesFile& p) {
         // Four built-in plus two new. The array form is read by position (id, display name,
         // process names), and the empty process name is kept as written.
         ASSERT_EQ(p.systems.size(), 6u);
         EXPECT_EQ(p.systems[4], (EhrSystem{"nova", "Nova", {"", "nova"}, {}}));
         EXPECT_EQ(p.systems[5].id, "y");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    desk.write_config(ehr_profiles_file, c.file);
    log::Capture capture;
    c.check(load_ehr_profiles(*desk.shell));
    EXPECT_TRUE(capture.texts(ehr_log_target).empty());
  }
}

TEST(EhrProfiles, InvalidUserFileIsIgnoredWholeWithOneWarning) {
  // Valid JSON whose only fault is the number 7 after 50000 strings, so the type error turns up
  // when nearly the whole file has been read.
  const std::string huge_list = [] {
    std::string s = R"({"systems": [{"id": "a", "displayName": "A", "processNames": [)";
    for (int i = 0; i < 50000; ++i) s += "\"p" + std::to_string(i) + "\",";
    return s + "7]}]}";
  }();
  const std::string bad_files[] = {
      "not json",
      "\xEF\xBB\xBF{}",  // a byte-order mark
      R"({"systems": [{"id": "a"}]})",
      R"({"systems": [{"displayName": "A"}]})",
      R"({"systems": [{"id": "a", "displayName": "A", "id": "b"}]})",
      R"({"systems": [], "systems": []})",
      R"({"systems": {"id": "a"}})",
      R"({"systems": [{"id": 5, "displayName": "A"}]})",
      R"({"systems": [{"id": "a", "displayName": "A", "processNames": "a"}]})",
      R"({"systems": [["a", "A", [], [], "extra"]]})",
      R"({"remoteProcessNames": [null]})",
      R"({"remoteTitleContains": {"a": "a"}})",
      R"([[], [], {}, 4])",
      "[]]",
      "42",
      huge_list,
  };
  for (const std::string& file : bad_files) {
    // Cut to 80 bytes so that the huge list does not flood a failure message.
    SCOPED_TRACE(file.substr(0, 80));
    Desk desk;
    desk.write_config(ehr_profiles_file, file);
    log::Capture capture;
    const ProfilesFile p = load_ehr_profiles(*desk.shell);
    // Several of these files hold a usable part before the fault; none of it may reach the result.
    EXPECT_EQ(ids(p), builtin_ids);
    EXPECT_EQ(p.remote_process_names, builtin_clients);
    const auto lines = capture.texts(ehr_log_target);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("ignoring invalid ehr-profiles.json: ")) << lines[0];
  }
}

TEST(EhrProfiles, HugeValidListsAreTaken) {
  std::string s = R"({"systems": [)";
  for (int i = 0; i < 5000; ++i) s += R"({"id": "s)" + std::to_string(i) + R"(", "displayName": "S"},)";
  s += R"({"id": "last", "displayName": "L"}]})";
  Desk desk;
  desk.write_config(ehr_profiles_file, s);
  // 5000 generated entries plus "last", on top of the four built-in ones: 5005.
  EXPECT_EQ(load_ehr_profiles(*desk.shell).systems.size(), 4u + 5001u);
}

TEST(EhrProfiles, NoFolderUnreadableOrNonUtf8FileGivesTheBuiltInsSilently) {
  log::Capture capture;
  Desk none;
  none.shell->set_roaming_app_data(std::nullopt);
  EXPECT_EQ(ids(load_ehr_profiles(*none.shell)), builtin_ids);

  Desk folder;  // the file's name is a folder: cannot be read as a file
  std::filesystem::create_directories(folder.config_dir() / ehr_profiles_file);
  EXPECT_EQ(ids(load_ehr_profiles(*folder.shell)), builtin_ids);

  Desk latin1;
  // The byte E5 opens a three-byte UTF-8 sequence but "r" follows, so the text is not valid UTF-8.
  // The hex escape ends at "r" because that is no hex digit.
  latin1.write_config(ehr_profiles_file, "{\"systems\": [{\"id\": \"v\xe5rd\", \"displayName\": \"V\"}]}");
  EXPECT_EQ(ids(load_ehr_profiles(*latin1.shell)), builtin_ids);
  EXPECT_TRUE(capture.texts(ehr_log_target).empty());
}

TEST(EhrProfiles, ProcessWideSetIsLoadedOnceAndNeverChanges) {
  Desk desk;
  desk.write_config(ehr_profiles_file, R"({"systems": [{"id": "first", "displayName": "F"}]})");
  // Sized before the threads start: each thread writes its own slot, so no lock is needed and the
  // vector never reallocates under them.
  std::vector<const ProfilesFile*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &ehr_profiles(*desk.shell); });
  }
  for (auto& t : threads) t.join();
  for (const ProfilesFile* p : seen) EXPECT_EQ(p, seen[0]);
  // A copy, because comparing the shared object with itself through two references would not
  // reveal a change.
  const ProfilesFile before = *seen[0];

  Desk other;
  other.write_config(ehr_profiles_file, R"({"systems": [{"id": "second", "displayName": "S"}]})");
  const ProfilesFile& again = ehr_profiles(*other.shell);
  EXPECT_EQ(&again, seen[0]);
  EXPECT_EQ(again, before);
  // Which file the set came from depends on what ran earlier in the process, so only the built-in
  // minimum is checked.
  EXPECT_GE(again.systems.size(), 4u);
}

}  // namespace
}  // namespace morvane::ehr
