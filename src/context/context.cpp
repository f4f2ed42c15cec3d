/*
 * Turns the foreground window into a normalised process name and a category. The path runs from
 * window to thread, process id, image path and file stem, then through normalisation into the
 * category table. A break anywhere before the stem leaves the name "unknown" and the category
 * `other`. No state is kept between calls, so each one asks the desktop afresh.
 */
#include "context/context.hpp"

#include <string>

#include "base/unicode.hpp"
#include "platform/windows.hpp"

namespace morvane::context {

namespace {

struct CategoryRow {
  AppCategory category;
  // Views of string literals. Copying an initializer_list does not copy its elements, so rows must
  // stay in a table that outlives their use, as the namespace-scope one does.
  std::initializer_list<std::string_view> entries;
};

// Rows are consulted in this order and the first row with any hit wins, so a name holding
// entries of several rows (e.g. "mailchrome") takes the earlier row.
const CategoryRow category_rows[] = {
    {AppCategory::ehr, {"cosmic", "takecare", "millennium", "cambio", "pmo", "webdoc"}},
    {AppCategory::word_processor, {"winword", "pages", "textedit", "notepad", "wordpad", "libreoffice", "soffice"}},
    {AppCategory::email, {"outlook", "thunderbird", "mail", "superhuman"}},
    {AppCategory::chat, {"teams", "slack", "discord", "messages", "signal", "whatsapp"}},
    {AppCategory::browser, {"chrome", "msedge", "edge", "safari", "firefox", "arc", "brave", "opera", "vivaldi"}},
};

}  // namespace

std::string_view to_wire(AppCategory category) {
  switch (category) {
    case AppCategory::ehr: return "ehr";
    case AppCategory::word_processor: return "word_processor";
    case AppCategory::email: return "email";
    case AppCategory::chat: return "chat";
    case AppCategory::browser: return "browser";
    case AppCategory::other: return "other";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "other";
}

// Searches through to_wire, so both directions share one spelling. The match is exact and
// case-sensitive, and a category left out of all_app_categories would never be found.
std::optional<AppCategory> app_category_from_wire(std::string_view wire) {
  for (AppCategory c : all_app_categories) {
    if (to_wire(c) == wire) return c;
  }
  return std::nullopt;
}

std::string_view debug_name(AppCategory category) {
  switch (category) {
    case AppCategory::ehr: return "Ehr";
    case AppCategory::word_processor: return "WordProcessor";
    case AppCategory::email: return "Email";
    case AppCategory::chat: return "Chat";
    case AppCategory::browser: return "Browser";
    case AppCategory::other: return "Other";
  }
  return "Other";
}

std::string normalize_process_name(std::string_view text) {
  std::string lower = unicode::to_lower(unicode::trim(text));
  constexpr std::string_view exe = ".exe";
  // Lower-casing first lets ".EXE" match too. Only one suffix goes: "winword.exe" (11 characters)
  // becomes "winword" (7), while "a.exe.exe" becomes "a.exe".
  if (lower.size() >= exe.size() && lower.ends_with(exe)) lower.resize(lower.size() - exe.size());
  return lower;
}

AppCategory classify_app_category(std::string_view name) {
  const std::string normalized = normalize_process_name(name);
  for (const CategoryRow& row : category_rows) {
    for (std::string_view entry : row.entries) {
      // A substring test, so "ms-teams" reaches the entry "teams"; a very short new entry would
      // claim unrelated names.
      if (normalized.find(entry) != std::string::npos) return row.category;
    }
  }
  return AppCategory::other;
}

std::optional<std::string> executable_stem(std::string_view image_path) {
  const auto sep = image_path.find_last_of("\\/");
  std::string_view file = sep == std::string_view::npos ? image_path : image_path.substr(sep + 1);
  if (file.empty()) return std::nullopt;
  std::string_view stem = file;
  const auto dot = file.rfind('.');
  // "C:\Apps\WinWord.exe" arrives here as "WinWord.exe", whose dot at 7 gives "WinWord";
  // "a.tar.gz" gives "a.tar", and ".profile" stays whole because its dot is at 0. Without the ".."
  // test that name would be cut to ".".
  if (file != ".." && dot != std::string_view::npos && dot != 0) stem = file.substr(0, dot);
  if (stem.empty() || !unicode::is_valid_utf8(stem)) return std::nullopt;
  return std::string(stem);
}

std::optional<std::string> process_name_for_pid(const platform::Windows& windows, std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto path = windows.process_image_path(pid);
  if (!path || path->empty()) return std::nullopt;
  return executable_stem(*path);
}

ForegroundApp foreground_app(const platform::Windows& windows) {
  // The fallback is complete from the start, so every early return below is a valid answer.
  ForegroundApp app{std::string(unknown_process_name), AppCategory::other};
  auto window = windows.foreground_window();
  if (!window || *window == platform::no_window) return app;
  auto thread = windows.window_thread(*window);
  if (!thread) return app;
  auto stem = process_name_for_pid(windows, thread->process_id);
  if (!stem) return app;
  app.process_name = normalize_process_name(*stem);
  app.category = classify_app_category(app.process_name);
  return app;
}

}  // namespace morvane::context
