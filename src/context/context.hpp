#pragma once
// The application in front: its process name, normalised, and the category that decides the
// writing style sent to the gateway and the order of injectors used to type into it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {
class Windows;
}

namespace morvane::context {

enum class AppCategory : std::uint8_t { ehr, word_processor, email, chat, browser, other };

inline constexpr std::array<AppCategory, 6> all_app_categories = {
    AppCategory::ehr,  AppCategory::word_processor, AppCategory::email,
    AppCategory::chat, AppCategory::browser,        AppCategory::other};

// "ehr", "word_processor", ... : what the gateway receives and what stylePerCategory is keyed by.
std::string_view to_wire(AppCategory category);
std::optional<AppCategory> app_category_from_wire(std::string_view wire);
// "Ehr", "WordProcessor", ... : how log lines write a category.
std::string_view debug_name(AppCategory category);

// The process-name stand-in when the foreground application has no usable name.
inline constexpr std::string_view unknown_process_name = "unknown";

// Trimmed (Unicode White_Space), fully lower-cased, a trailing ".exe" removed.
std::string normalize_process_name(std::string_view text);

// First table row (ehr, word_processor, email, chat, browser) with an entry contained in the
// (re-normalised) name; `other` when none.
AppCategory classify_app_category(std::string_view name);

// The stem of an executable's file name: the last extension removed, except for a file name
// whose only dot is its first character, or "..". nullopt for a path without a file name or an
// empty stem. Accepts both '\\' and '/' as separators.
std::optional<std::string> executable_stem(std::string_view image_path);

// The stem of a process's executable, case kept; nullopt for pid 0 or a process that cannot be
// queried.
std::optional<std::string> process_name_for_pid(const platform::Windows& windows, std::uint32_t pid);

// The application that has the foreground window, as a dictation start sees it.
struct ForegroundApp {
  std::string process_name;  // normalised; "unknown" without a window or a stem
  AppCategory category = AppCategory::other;
};
ForegroundApp foreground_app(const platform::Windows& windows);

}  // namespace morvane::context
