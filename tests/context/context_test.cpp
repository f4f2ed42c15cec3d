/*
 * Checks the steps that turn the window in front into an application name and a category: path to
 * stem, stem to normalised name, name to category. Tables pin each step alone with its edge cases,
 * and the last test runs the chain on a simulated desktop. A missing name is std::nullopt in the
 * early steps and becomes "unknown" only in foreground_app, while an empty name stays empty.
 */
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "platform/sim/desktop.hpp"

namespace morvane::context {
namespace {

// Each row is checked in three directions: category to wire name, category to debug name, and wire
// name back to category.
TEST(AppCategoryTest, WireAndDebugNamesRoundTrip) {
  const std::pair<AppCategory, std::pair<std::string_view, std::string_view>> rows[] = {
      {AppCategory::ehr, {"ehr", "Ehr"}},
      {AppCategory::word_processor, {"word_processor", "WordProcessor"}},
      {AppCategory::email, {"email", "Email"}},
      {AppCategory::chat, {"chat", "Chat"}},
      {AppCategory::browser, {"browser", "Browser"}},
      {AppCategory::other, {"other", "Other"}},
  };
  for (const auto& [category, names] : rows) {
    EXPECT_EQ(to_wire(category), names.first);
    EXPECT_EQ(debug_name(category), names.second);
    EXPECT_EQ(app_category_from_wire(names.first), category);
  }
  // The way back accepts wire names only, in their exact case: the debug name "Ehr" is no
  // category, nor is the empty string.
  EXPECT_EQ(app_category_from_wire("Ehr"), std::nullopt);
  EXPECT_EQ(app_category_from_wire(""), std::nullopt);
}

// The order of the steps matters: trim, lower-case, then remove one extension. "  WINWORD.EXE  "
// becomes "WINWORD.EXE", then "winword.exe", then "winword". Trimming last would turn "stem .exe"
// into "stem" instead of "stem ".
TEST(NormalizeProcessNameTest, Table) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"  WINWORD.EXE  ", "winword"},   // trimmed, lower-cased, extension gone
      {"Teams.Exe", "teams"},
      {".exe", ""},                     // only the extension: the empty name
      {"exe", "exe"},                   // shorter than ".exe": kept
      {"notepad.exe ", "notepad"},      // trailing blank trimmed before the extension test
      {"stem .exe", "stem "},           // nothing is trimmed after the removal
      {"\u00A0Chrome\u2003", "chrome"}, // Unicode white space
      {"ÅKE.EXE", "åke"},               // full lower-casing
      {"a.exe.exe", "a.exe"},           // one extension only
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_process_name(in), out) << in;
}

// Keywords match anywhere in the name and earlier rows win, so a short new keyword can catch
// unrelated names, and moving a row can change results. Names need not be normalised beforehand:
// "Outlook.EXE" is still found as email.
TEST(ClassifyAppCategoryTest, Table) {
  const std::pair<std::string_view, AppCategory> rows[] = {
      {"winword", AppCategory::word_processor},
      {"msedge", AppCategory::browser},
      {"ms-teams", AppCategory::chat},       // through "teams"
      {"olk", AppCategory::other},
      {"searchapp", AppCategory::browser},   // literal substring "arc"
      {"mailbird", AppCategory::email},
      {"notepad++", AppCategory::word_processor},
      {"mailchrome", AppCategory::email},    // the earlier row wins
      {"takecare", AppCategory::ehr},
      {"", AppCategory::other},
      {"unknown", AppCategory::other},
      {"stem .exe", AppCategory::other},
      {"cosmic .exe", AppCategory::ehr},     // normalised again
      {"Outlook.EXE", AppCategory::email},
  };
  for (const auto& [name, category] : rows) EXPECT_EQ(classify_app_category(name), category) << name;
}

// The stem ends at the last dot and keeps its case, so "archive.tar.gz" gives "archive.tar". A
// path without a file name, or with bytes that are not valid UTF-8, gives std::nullopt and not an
// empty string.
TEST(ExecutableStemTest, Table) {
  const std::pair<std::string_view, std::optional<std::string>> rows[] = {
      {R"(C:\Program Files\Microsoft Office\root\Office16\WINWORD.EXE)", "WINWORD"},
      {R"(C:\apps\.exe)", ".exe"},      // the only dot is the first character: kept whole
      {R"(C:\apps\..)", ".."},
      {R"(C:\apps\archive.tar.gz)", "archive.tar"},
      {R"(C:\apps\.hidden.exe)", ".hidden"},
      {R"(C:\apps\noext)", "noext"},
      {R"(C:\apps\)", std::nullopt},   // no file name
      {"", std::nullopt},
      {R"(C:\apps\bad)" "\xFF" ".exe", std::nullopt},  // not valid text
  };
  for (const auto& [path, stem] : rows) EXPECT_EQ(executable_stem(path), stem) << path;
}

TEST(ForegroundAppTest, NamesTheProcessBehindTheForegroundWindow) {
  auto desk = std::make_shared<platform::sim::SimDesktop>();
  EXPECT_EQ(foreground_app(*desk).process_name, "unknown");  // nothing in front

  const auto word = desk->add_process(R"(C:\Program Files\Microsoft Office\root\Office16\WINWORD.EXE)");
  // The process exists and owns a window, but its path cannot be read. That is a different case
  // from having nothing in front, yet it ends in the same "unknown".
  const auto locked = desk->add_process(R"(C:\Windows\System32\Taskmgr.exe)", /*queryable=*/false);
  const auto dotexe = desk->add_process(R"(C:\odd\.exe)");
  const auto w_word = desk->add_window(word, {.title = "Doc1 - Word", .class_name = "OpusApp"});
  const auto w_locked = desk->add_window(locked, {.title = "Task Manager", .class_name = "TaskManagerWindow"});
  const auto w_dotexe = desk->add_window(dotexe, {.title = "odd", .class_name = "Odd"});

  EXPECT_EQ(process_name_for_pid(*desk, 0), std::nullopt);
  // This step keeps the case of the file name; foreground_app below returns the normalised
  // "winword".
  EXPECT_EQ(process_name_for_pid(*desk, word), "WINWORD");
  EXPECT_EQ(process_name_for_pid(*desk, locked), std::nullopt);

  desk->focus(w_word);
  auto app = foreground_app(*desk);
  EXPECT_EQ(app.process_name, "winword");
  EXPECT_EQ(app.category, AppCategory::word_processor);

  desk->focus(w_locked);
  app = foreground_app(*desk);
  EXPECT_EQ(app.process_name, "unknown");
  EXPECT_EQ(app.category, AppCategory::other);

  desk->focus(w_dotexe);  // the stem ".exe" normalises to the empty name
  app = foreground_app(*desk);
  // Here a stem was found, so the "unknown" fallback does not apply and the name stays empty. The
  // category is still `other`, as for the empty row in the table above.
  EXPECT_EQ(app.process_name, "");
  EXPECT_EQ(app.category, AppCategory::other);
}

}  // namespace
}  // namespace morvane::context
