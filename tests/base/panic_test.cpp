/*
 * Checks what a panic leaves behind: the text on standard error, the ERROR record on standard
 * output and the exit code. The description functions are called directly, while everything that
 * can end the process runs in a child. There, logging and the hook are installed first, then the
 * body raises on the main thread or another one, and the parent compares the results.
 */
#include "base/panic.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/child_process.hpp"
#include "base/log.hpp"

namespace morvane::base {
namespace {

// Must equal the path that panic_location prints for this file, so moving or renaming the file
// means changing it here too.
constexpr std::string_view this_file = "tests/base/panic_test.cpp";

// The report the hook writes for a panic raised at `where`.
std::string report(const std::source_location& where, std::optional<std::string> message) {
  std::string text = fmt::format("PANIC at {}:{}: panicked at {}:{}:{}", this_file, where.line(), this_file,
                                 where.line(), where.column());
  if (message) text += ":\n" + *message;
  return text;
}

// Installs logging from the environment and the hook, as the program's start does.
void start() {
  // Ends the child at once, without static destructors. The code 3 differs from the expected 0 and
  // 101, so a failed set-up cannot pass as a result.
  if (!log::install(log::config_from_env())) std::_Exit(3);
  install_panic_hook();
}

TEST(PanicReport, DescriptionTexts) {
  auto where = std::source_location::current();
  EXPECT_EQ(panic_location(where), fmt::format("{}:{}", this_file, where.line()));
  EXPECT_EQ(panic_description(std::string("bad state 7"), where),
            fmt::format("panicked at {}:{}:{}:\nbad state 7", this_file, where.line(), where.column()));
  EXPECT_EQ(panic_description(std::nullopt, where),
            fmt::format("panicked at {}:{}:{}", this_file, where.line(), where.column()));
}

struct HookCase {
  const char* name;
  std::optional<std::string> filter;  // MORVANE_LOG
  std::optional<std::string> message;
  bool on_thread;
  int exit_code;
  bool logged;  // the ERROR record reaches standard output
  // Not given in the rows, so it takes the position where the row is initialised. The panic and
  // the expected report both use this one value.
  std::source_location where = std::source_location::current();
};

TEST(PanicHook, ReportsOnStandardErrorAndInTheLog) {
  const HookCase cases[] = {
      {"formatted message", std::nullopt, fmt::format("bad state {}", 7), false, 101, true},
      {"no text message", std::nullopt, std::nullopt, false, 101, true},
      {"empty filter: standard error only", "", "quiet", false, 101, false},
      {"on another thread the process goes on", std::nullopt, "worker", true, 0, true},
  };
  for (const auto& c : cases) {
    auto r = test::run_child(
        [&] {
          start();
          // The panic must not return: the second call would then add another report, and the
          // exact comparison of standard error would fail.
          auto raise = [&] {
            if (c.message) panic(*c.message, c.where);
            panic_without_message(c.where);
          };
          if (!c.on_thread) return run_main(raise);
          // An exception leaving a thread function ends the process, so catch_panics has to stop
          // it inside the thread. The main thread then goes on and exits with 0.
          std::thread t([&] { catch_panics(raise); });
          t.join();
          return run_main([] {});
        },
        {{"MORVANE_LOG", c.filter}, {"NO_COLOR", "1"}});
    const std::string text = report(c.where, c.message);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.err, text + "\n") << c.name;
    // NO_COLOR=1 keeps escape codes out of this match. A message stays in the same record, after
    // its line break.
    EXPECT_EQ(r.out.find(fmt::format(" ERROR morvane_deradez_desktop: {}\n", text)) != std::string::npos, c.logged)
        << c.name << "\n" << r.out;
  }
}

TEST(PanicHook, OtherExceptionsAreReportedAsPanics) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int exit_code;
    std::string err_tail;  // "" : nothing on standard error
  };
  const Case cases[] = {
      {"a body that returns", [] { return run_main([] {}); }, 0, ""},
      {"an exception out of the entry body", [] { return run_main([] { throw std::runtime_error("boom"); }); }, 101,
       ":\nboom\n"},
      {"an exception escaping a thread", [] {
         // This calls std::terminate, whose default is to abort. The expected 101 shows that the
         // installed hook takes over.
         std::thread t([] { throw std::runtime_error("lost"); });
         t.join();
         return 0;
       },
       101, ":\nlost\n"},
  };
  for (const auto& c : cases) {
    auto r = test::run_child([&] {
      start();
      return c.body();
    });
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
    if (c.err_tail.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      // These exceptions carry no source position, so the report names a line in panic.cpp, and
      // only its start and its end are compared.
      EXPECT_TRUE(r.err.starts_with("PANIC at src/base/panic.cpp:")) << c.name << "\n" << r.err;
      EXPECT_TRUE(r.err.ends_with(c.err_tail)) << c.name << "\n" << r.err;
    }
  }
}

}  // namespace
}  // namespace morvane::base
