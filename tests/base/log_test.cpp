/*
 * Tests logging from its pure parts up to a running process. Directive lists are parsed and asked
 * about single records, environment values are turned into a configuration, and lines are
 * formatted from fixed arguments. The last test then joins these steps: a child process reads its
 * environment, installs the logger and writes records, and the parent compares the captured output
 * with the expected messages.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "base/child_process.hpp"

namespace morvane::log {
namespace {

constexpr std::string_view root = root_target;
// Lies below root by the "::" separator, so a directive for the parent also decides for this
// target unless a longer one matches.
constexpr std::string_view stream = "morvane_deradez_desktop::stream";

struct FilterCase {
  const char* name;
  const char* directives;
  Level level;
  std::string_view target;
  bool enabled;
};

// An item is a bare level, a target, or target=level. With
// "warn,morvane_deradez_desktop::stream=trace", a trace record at stream::replay passes through
// the second item. The target ending in streamer shares the leading characters but has no "::"
// boundary there, so it falls back to warn and its info record is refused.
TEST(LogFilter, DirectivesDecideByLevelAndMostSpecificTarget) {
  const FilterCase cases[] = {
      {"bare level enables it everywhere", "debug", Level::debug, stream, true},
      {"bare level stops below it", "debug", Level::trace, stream, false},
      {"level words ignore case", "WARN", Level::warn, root, true},
      {"numeric level", "2", Level::info, root, false},
      {"target level applies below the target", "warn,morvane_deradez_desktop::stream=trace", Level::trace,
       "morvane_deradez_desktop::stream::replay", true},
      {"a longer name is not a child target", "warn,morvane_deradez_desktop::stream=trace", Level::info,
       "morvane_deradez_desktop::streamer", false},
      {"the bare level covers other targets", "warn,morvane_deradez_desktop::stream=trace", Level::info, root,
       false},
      {"target alone enables everything of it", "morvane_deradez_desktop::auth", Level::trace,
       "morvane_deradez_desktop::auth", true},
      {"no directive for a target disables it", "morvane_deradez_desktop::auth", Level::error, root, false},
      {"off silences a target", "info,morvane_deradez_desktop=off", Level::error, stream, false},
      {"off leaves other targets", "info,morvane_deradez_desktop=off", Level::info, "other", true},
      {"the more specific directive wins in any order", "morvane_deradez_desktop::stream=error,morvane_deradez_desktop=debug",
       Level::warn, stream, false},
      {"a span directive matches no record", "morvane_deradez_desktop[session{id=3}]=trace,info", Level::debug, root, false},
      {"empty items are skipped", "info,,", Level::info, root, true},
      {"the empty list enables nothing", "", Level::error, root, false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    // Fatal on purpose, because the next line dereferences the result.
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.name;
  }
}

// A valid item does not rescue the list: "info,foo=bogus" is refused although info alone would
// parse. Spaces are not trimmed either, so "info, debug" fails, while the empty items in "info,,"
// are accepted.
TEST(LogFilter, AnyBadDirectiveRejectsTheWholeList) {
  for (const char* bad : {"info,foo=bogus", "=info", "info, debug", "foo bar", "target[span=info", "a=b=c", "a[s]x=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogConfig, EnvironmentValuesGiveFilterAndColour) {
  struct Case {
    const char* name;
    // Unset and empty differ here: std::nullopt gives the default info filter, but an empty string
    // gives a filter that enables nothing. For no_color both leave colour on.
    std::optional<std::string_view> filter;
    std::optional<std::string_view> no_color;
    bool info, debug, color;
  };
  const Case cases[] = {
      {"unset: default info, colour on", std::nullopt, std::nullopt, true, false, true},
      {"debug", "debug", std::nullopt, true, true, true},
      {"one bad directive: default info", "debug,foo=loud", std::nullopt, true, false, true},
      {"empty: nothing", "", std::nullopt, false, false, true},
      {"empty NO_COLOR keeps colour", std::nullopt, "", true, false, true},
      {"NO_COLOR=1 turns it off", std::nullopt, "1", true, false, false},
  };
  for (const auto& c : cases) {
    Config cfg = config_from(c.filter, c.no_color);
    // Two probes pin the level from both sides: info passing and debug refused identifies the
    // default. That is how "debug,foo=loud" shows that its valid half is not kept.
    EXPECT_EQ(cfg.filter.enabled(Level::info, root), c.info) << c.name;
    EXPECT_EQ(cfg.filter.enabled(Level::debug, root), c.debug) << c.name;
    EXPECT_EQ(cfg.color, c.color) << c.name;
  }
}

TEST(LogFormat, LineShowsTimeLevelTargetMessageAndFields) {
  // The level is right-aligned to five characters, hence two spaces before INFO. Fields follow the
  // message in the order given, and text values carry no quotes.
  EXPECT_EQ(format_line("2026-01-02T03:04:05.000006Z", Level::info, stream, "session ready",
                        {{"keyterms_applied", 3}, {"mode", "push"}}, false),
            "2026-01-02T03:04:05.000006Z  INFO morvane_deradez_desktop::stream: session ready keyterms_applied=3 mode=push");
  // Only the red level and the message are checked, so other styling may change without breaking
  // this test.
  std::string coloured = format_line("T", Level::error, root, "boom", {{"n", 1}}, true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("boom"), std::string::npos);
}

// The whole path from the environment to standard output, in a fresh process each time.
struct EnvCase {
  const char* name;
  std::optional<std::string> filter;
  std::optional<std::string> no_color;
  std::vector<std::string> lines;  // messages expected on standard output, in order
  bool colour;
};

// Each child writes the same four records at debug, info, error and warn, so the filter alone
// decides which appear. With "error" only the error line is left, and with stream=trace only the
// debug line, since no directive covers the other targets.
TEST(LogOutput, EnvironmentControlsWhatReachesStandardOutput) {
  const EnvCase cases[] = {
      {"unset", std::nullopt, "1", {"info line", "error line", "from spdlog"}, false},
      {"not valid UTF-8 counts as unset", std::string("\xff\xfe"), "1", {"info line", "error line", "from spdlog"},
       false},
      {"debug", "debug", "1", {"debug line", "info line", "error line", "from spdlog"}, false},
      {"bad directive", "debug,nonsense=loud", "1", {"info line", "error line", "from spdlog"}, false},
      {"empty", "", "1", {}, false},
      {"target only", "morvane_deradez_desktop::stream=trace", "1", {"debug line"}, false},
      {"colour on with empty NO_COLOR", "error", "", {"error line"}, true},
  };
  for (const auto& c : cases) {
    auto r = test::run_child(
        [] {
          // The parent sees only the exit code and the output, so a failed install gets its own
          // code, 2.
          if (!install(config_from_env())) return 2;
          debug(stream, "debug line");
          info(root, "info line", {{"n", 3}});
          error("morvane_deradez_desktop::core", "error {}", "line");
          // Written through spdlog itself, to show that such records reach the same output, layout
          // and filter as those of this module.
          spdlog::warn("from {}", "spdlog");
          return 0;
        },
        {{"MORVANE_LOG", c.filter}, {"NO_COLOR", c.no_color}});
    ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
    std::vector<std::string> got;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      for (const char* m : {"debug line", "info line", "error line", "from spdlog"}) {
        // Reduces a line to the known message it contains, so that the list can be compared by
        // content and order without the changing timestamps.
        if (line.find(m) != std::string::npos) got.emplace_back(m);
      }
      if (!c.colour) {
        // Six fraction digits and a level padded to five characters are required. TRACE is absent
        // because the child writes no record at that level.
        static const std::regex layout(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG) [\w:]+: .+$)");
        EXPECT_TRUE(std::regex_match(line, layout)) << c.name << ": " << line;
      }
    }
    // Also covers the empty filter: with no output the loop above never runs, and both lists are
    // empty.
    EXPECT_EQ(got, c.lines) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.colour) << c.name;
    // Checks the field on the finished line, but only for rows where the info record is expected
    // at all.
    if (!c.colour && std::find(c.lines.begin(), c.lines.end(), "info line") != c.lines.end()) {
      EXPECT_NE(r.out.find(" INFO morvane_deradez_desktop: info line n=3\n"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace morvane::log
