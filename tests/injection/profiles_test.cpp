/*
 * Checks how the injection profiles are read, merged with the user's file and turned into the
 * ordered list of injectors for a process. Profiles come from the built-in text, from a document
 * in the test or from a file in a temporary directory; register_injectors combines them with a
 * simulated Desk into a state, and chain_names reads the resulting order from it. Tests of bad
 * input check the error text when a document is loaded directly, and the fallback with its log
 * line when it comes from a file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "fixture.hpp"
#include "injection/profiles.hpp"

namespace morvane::injection {
namespace {

using testing::Desk;

// Owns a directory that lives as long as the object; the destructor removes it with everything in
// it, so the files are gone even when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test programs running side by side apart, and the counter separates the
    // instances within one of them.
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("morvane-profiles-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  void write(std::string_view name, std::string_view text) const {
    // Binary mode writes the bytes exactly as given, without changing line ends. The stream is a
    // temporary, so the file is closed and complete when write returns.
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Returns the names in the order the injectors would be tried. The pointers in the chain are owned
// by the state, so it must outlive the loop.
std::vector<std::string> chain_names(InjectionState& state, std::string_view process) {
  std::vector<std::string> out;
  for (Injector* i : injector_chain_for(state.injectors(), state.profiles(), process)) out.emplace_back(i->name());
  return out;
}

using Names = std::vector<std::string>;

TEST(BuiltinProfilesTest, TextAndContent) {
  const auto text = builtin_profiles_text();
  EXPECT_EQ(text.size(), 565u);
  EXPECT_NE(text.find("{\r\n  \"default\""), std::string_view::npos);
  // The first line feed must directly follow the first carriage return, so the text begins with a
  // Windows line end and no bare one comes earlier.
  EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1);
  auto profiles = load_injection_profiles(text);
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->default_injectors, (Names{"keystroke", "clipboard"}));
  EXPECT_EQ(profiles->apps.size(), 12u);
  EXPECT_EQ(profiles->apps.at("notepad"), Names{"keystroke"});
  EXPECT_EQ(profiles->apps.at("teams"), (Names{"clipboard", "keystroke"}));
}

// WM_PASTE goes in front of a list that does not name it: the built-in list for "notepad" is just
// "keystroke", and its chain becomes "wmpaste", "keystroke".
TEST(InjectorChainTest, BuiltinChainsPerApplication) {
  Desk desk;
  auto state = register_injectors(*load_injection_profiles(builtin_profiles_text()), desk.facilities());
  const std::pair<std::string_view, Names> rows[] = {
      {"takecare", {"wmpaste", "clipboard", "keystroke"}},
      {"winword", {"wmpaste", "keystroke", "clipboard"}},
      {"WINWORD.EXE", {"wmpaste", "keystroke", "clipboard"}},  // normalised first
      {"notepad", {"wmpaste", "keystroke"}},
      {"ms-teams", {"wmpaste", "clipboard", "keystroke"}},
      {"msedgewebview2", {"wmpaste", "keystroke", "clipboard"}},  // through "msedge"
      {"someapp", {"wmpaste", "keystroke", "clipboard"}},         // the default
      {"unknown", {"wmpaste", "keystroke", "clipboard"}},
  };
  for (const auto& [process, names] : rows) EXPECT_EQ(chain_names(*state, process), names) << process;
}

// Names in a list are matched exactly, and unknown ones are dropped. The five names of "dup" give
// four injectors, since "Keystroke" matches nothing. As that list names "wmpaste" itself, it is
// not added in front.
TEST(InjectorChainTest, ListsAreMappedToRegisteredInjectors) {
  Desk desk;
  InjectionProfiles profiles;
  profiles.default_injectors = {"keystroke"};
  profiles.apps = {
      {"chrome", {"clipboard"}},
      {"outlook", {"keystroke"}},
      {"ghost", {"nonexistent"}},
      {"dup", {"clipboard", "Keystroke", "clipboard", "wmpaste", "keystroke"}},
  };
  auto state = register_injectors(profiles, desk.facilities());
  const std::pair<std::string_view, Names> rows[] = {
      {"chromeoutlook", {"wmpaste", "clipboard"}},               // the smaller key wins
      {"ghost", {"keystroke", "clipboard", "wmpaste"}},          // nothing known: all, registered order
      {"dup", {"clipboard", "clipboard", "wmpaste", "keystroke"}},  // case-sensitive, duplicates kept, wmpaste where listed
  };
  for (const auto& [process, names] : rows) EXPECT_EQ(chain_names(*state, process), names) << process;

  // This choice takes the first registered injector and ignores the profile: "chrome" lists only
  // "clipboard", yet "keystroke" is returned. With no injectors registered it is an error rather
  // than a null pointer.
  auto live = select_injector(state->injectors(), state->profiles(), "chrome");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)->name(), "keystroke");  // whatever the profile says

  std::vector<std::unique_ptr<Injector>> none;
  auto missing = select_injector(none, profiles, "chrome");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no injector available");
}

TEST(LoadInjectionProfilesTest, InvalidDocuments) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"({"default": ["clipboard"], "default": ["keystroke"]})", "duplicate field `default`"},
      {R"({"apps": {}, "apps": {}})", "duplicate field `apps`"},
      {R"({"default": ["clipboard"],})", ""},  // the reader's own syntax error
      {R"({"default": null})", "invalid type: null"},
      {R"({"default": "clipboard"})", "invalid type: string"},
      {R"({"default": [1]})", "invalid type: number"},
      {R"({"apps": {"x": "clipboard"}})", "invalid type: string"},
      {R"({"apps": []})", "invalid type: array"},
      {R"([])", "invalid type: array"},
  };
  for (const auto& [text, error] : rows) {
    auto r = load_injection_profiles(text);
    ASSERT_FALSE(r) << text;
    // An empty expected text is found in every string, so for the syntax error row only the
    // position check below says something.
    EXPECT_NE(r.error().message().find(error), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("line 1 column"), std::string::npos) << r.error().message();
  }
  // An unknown member is skipped whatever its type, and a missing "default" is an empty list, not
  // an error. Repeating a name inside "apps" is allowed, while repeating "apps" or "default"
  // themselves is not.
  auto ok = load_injection_profiles(R"({"other": 5, "apps": {"a": ["x"], "a": ["y"]}})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->default_injectors.empty());
  EXPECT_EQ(ok->apps.at("a"), Names{"y"});  // a repeated map key keeps its last list
}

// The file is laid over the built-ins entry by entry: a new default leaves the list of "takecare"
// alone, and an empty default keeps the built-in one. An empty list for an application does count,
// and like a list of unknown names it leads to all injectors in registered order.
TEST(BuildInjectionProfilesTest, OverridesMergeOverTheBuiltins) {
  struct Row {
    std::string_view file;
    std::string_view process;
    Names chain;
  };
  const Row rows[] = {
      // Stored under "notepad.exe", which the name "notepad" neither equals nor contains.
      {R"({"apps": {"Notepad.EXE": ["clipboard"]}})", "notepad", {"wmpaste", "keystroke"}},
      {R"({"apps": {"NotePad": ["clipboard"]}})", "notepad", {"wmpaste", "clipboard"}},
      // Keys that differ only in case: the later member of the file wins, whatever their bytes.
      {R"({"apps": {"notepad": ["clipboard"], "NotePad": ["wmpaste"]}})", "notepad", {"wmpaste"}},
      {R"({"apps": {"NotePad": ["wmpaste"], "notepad": ["clipboard"]}})", "notepad", {"wmpaste", "clipboard"}},
      {R"({"default": []})", "someapp", {"wmpaste", "keystroke", "clipboard"}},
      {R"({"default": ["clipboard"]})", "someapp", {"wmpaste", "clipboard"}},
      {R"({"default": ["clipboard"]})", "takecare", {"wmpaste", "clipboard", "keystroke"}},
      {R"({"apps": {"someapp": ["nothing-known"]}})", "someapp", {"keystroke", "clipboard", "wmpaste"}},
      {R"({"apps": {"someapp": []}})", "someapp", {"keystroke", "clipboard", "wmpaste"}},
      {R"({"apps": {"newapp": ["clipboard", "keystroke"]}})", "newapp", {"wmpaste", "clipboard", "keystroke"}},
  };
  for (const Row& row : rows) {
    TempDir dir;
    dir.write(injection_profiles_file, row.file);
    Desk desk;
    // Must exist before the profiles are built, because the warnings would be logged during that
    // call.
    log::Capture capture;
    auto state = register_injectors(build_injection_profiles(dir.path()), desk.facilities());
    EXPECT_EQ(chain_names(*state, row.process), row.chain) << row.file;
    // A file that parses logs nothing, even when it names an injector that does not exist.
    EXPECT_TRUE(capture.texts(profiles_log_target).empty());
  }
}

// A bad file is dropped as a whole: the last row has a valid entry for "notepad" before the bad
// "default", and still the result equals the built-ins. Only a file that could be read as text but
// not parsed gives a warning.
TEST(BuildInjectionProfilesTest, UnusableFilesLeaveTheBuiltins) {
  const auto builtin = *load_injection_profiles(builtin_profiles_text());
  struct Row {
    std::optional<std::string_view> file;  // nullopt: no file
    bool warns;
  };
  const Row rows[] = {
      {std::nullopt, false},
      {std::string_view("\xFF\xFE{}"), false},  // not UTF-8: as if unreadable
      {R"({"default": ["clipboard"], "default": ["wmpaste"]})", true},
      {R"({"default": ["clipboard"],})", true},
      {R"({"apps": {"notepad": ["clipboard"]}, "default": null})", true},
  };
  for (const Row& row : rows) {
    TempDir dir;
    if (row.file) dir.write(injection_profiles_file, *row.file);
    log::Capture capture;
    EXPECT_EQ(build_injection_profiles(dir.path()), builtin);
    const auto lines = capture.texts(profiles_log_target);
    if (!row.warns) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // One line per bad file, with the parser's position in it so that the user can find the
    // mistake.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("ignoring invalid injection-profiles.json: ")) << lines[0];
    EXPECT_NE(lines[0].find("line 1 column"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace morvane::injection
