#pragma once
// Structured logging by target. Each module logs under its own target
// ("morvane_deradez_desktop::stream"); the filter matches targets by "::" segments.
//
//   log::info(target, "session ready", {{"keyterms_applied", 3}});   // "session ready keyterms_applied=3"
//   log::warn(target, "autostart update failed: {}", error);          // fmt-formatted message

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace morvane::log {

inline constexpr std::string_view root_target = "morvane_deradez_desktop";

enum class Level : std::uint8_t { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };
std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// One structured field, its value already in the text form the line shows.
struct Field {
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, int v) : key(k), value(fmt::format("{}", v)) {}
  Field(std::string_view k, long v) : key(k), value(fmt::format("{}", v)) {}
  Field(std::string_view k, long long v) : key(k), value(fmt::format("{}", v)) {}
  Field(std::string_view k, unsigned v) : key(k), value(fmt::format("{}", v)) {}
  Field(std::string_view k, unsigned long v) : key(k), value(fmt::format("{}", v)) {}
  Field(std::string_view k, unsigned long long v) : key(k), value(fmt::format("{}", v)) {}
  Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}
  // Texts are shown as they are (display form); use debug() for the quoted form.
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  std::string key;
  std::string value;
};
using Fields = std::initializer_list<Field>;

// The quoted, escaped "debug" form of a text: "a\"b".
std::string debug(std::string_view text);

// Filter built from a comma-separated directive list in the usual env-filter syntax:
//   "debug"                                  a level for every target
//   "morvane_deradez_desktop::stream=trace"  a level for a target and the targets below it
//   "morvane_deradez_desktop::auth"          a target alone: everything of it
//   "target[span]=debug"                     accepted; we have no spans, so it matches nothing
// Levels are error, warn, info, debug, trace, off (any letter case) or 0..5. Empty items are
// skipped. The most specific (longest) matching target decides; no match: disabled.
class Filter {
 public:
  // The default filter: everything at INFO and above.
  Filter();
  // Parses a directive list; nullopt when any directive is invalid. "" gives a filter that
  // enables nothing.
  static std::optional<Filter> parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive enables (nullopt: none), for a cheap first check.
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;          // empty: any target
    std::optional<Level> level;  // nullopt: "off"
    bool span = false;           // names a span: never matches a record
  };
  std::vector<Directive> directives_;
};

inline constexpr std::string_view filter_variable = "MORVANE_LOG";

struct Config {
  Filter filter;
  bool color = true;
};
// The configuration for the values of MORVANE_LOG and NO_COLOR (nullopt: unset or not valid
// UTF-8). An unset or invalid filter gives the default "info"; "" enables nothing. A non-empty
// NO_COLOR turns colour off.
Config config_from(std::optional<std::string_view> filter, std::optional<std::string_view> no_color);
// The same for the process's environment.
Config config_from_env();

// One output line (without the line end): time stamp, level, target, message with its fields,
// e.g. "2026-01-02T03:04:05.000006Z  INFO morvane_deradez_desktop::stream: ready n=3".
std::string format_line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                        Fields fields, bool color);
// Installs the process-wide logger writing to standard output, and routes the records of
// spdlog's default logger into it (under the logger's name as target, "spdlog" when it has
// none). Returns false if one was installed before.
bool install(const Config& config);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

template <class... A>
void logf(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(a)...));
}

#define MORVANE_LOG_LEVEL_FN(name, lvl)                                                       \
  inline void name(std::string_view target, std::string_view message, Fields fields) {        \
    write(lvl, target, message, fields);                                                      \
  }                                                                                           \
  template <class... A>                                                                       \
  void name(std::string_view target, fmt::format_string<A...> f, A&&... a) {                  \
    logf(lvl, target, f, std::forward<A>(a)...);                                              \
  }
MORVANE_LOG_LEVEL_FN(error, Level::error)
MORVANE_LOG_LEVEL_FN(warn, Level::warn)
MORVANE_LOG_LEVEL_FN(info, Level::info)
MORVANE_LOG_LEVEL_FN(debug, Level::debug)
MORVANE_LOG_LEVEL_FN(trace, Level::trace)
#undef MORVANE_LOG_LEVEL_FN

// One record as a test sees it: the message followed by " key=value" for each field.
struct Record {
  Level level;
  std::string target;
  std::string text;
};

// While alive, every record of every level and target is also kept here (whatever the filter says).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // Texts of the records of one target (prefix match by segments), in order.
  std::vector<std::string> texts(std::string_view target = {}) const;
  bool contains(std::string_view text) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvane::log
