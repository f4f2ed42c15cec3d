/*
 * Checks three platform pieces through their public calls: the config folder worked out from a
 * shell's roaming path, environment reads on the simulated and the POSIX side, and the simulated
 * shell's record of requests. The test fills and switches the simulated objects itself, while the
 * POSIX one reads the real environment of the process.
 */
#include "settings/config_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/posix/env.hpp"
#include "platform/sim/env.hpp"
#include "platform/sim/shell.hpp"

namespace morvane {
namespace {

TEST(AppConfigDir, RoamingFolderJoinedWithTheIdentifierAndNotCreated) {
  platform::sim::SimShell shell;
  // No such folder exists, so the check below would notice app_config_dir creating it.
  shell.set_roaming_app_data("/nonexistent/Roaming");
  auto dir = settings::app_config_dir(shell);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, std::filesystem::path("/nonexistent/Roaming/ai.morvane.deradez"));
  EXPECT_FALSE(std::filesystem::exists(*dir));

  shell.set_roaming_app_data(std::nullopt);
  auto none = settings::app_config_dir(shell);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no platform config directory");
}

TEST(Environment, UnsetAndInvalidUtf8ReadAsNone) {
  platform::sim::SimEnvironment sim({{"EMPTY", ""}, {"BAD", "\xff"}, {"OK", "wert"}});
  platform::posix::PosixEnvironment posix;
  ::setenv("MORVANE_TEST_EMPTY", "", 1);
  ::setenv("MORVANE_TEST_BAD", "\xff", 1);
  ::setenv("MORVANE_TEST_OK", "wert", 1);
  ::unsetenv("MORVANE_TEST_UNSET");
  struct Case {
    const platform::Environment& env;
    std::string prefix;
  };
  for (const auto& [env, prefix] : {Case{sim, ""}, Case{posix, "MORVANE_TEST_"}}) {
    // A variable set to nothing is distinct from an unset one, so EMPTY gives an empty string and
    // not nullopt.
    EXPECT_EQ(env.get(prefix + "EMPTY"), std::optional<std::string>("")) << prefix;
    EXPECT_EQ(env.get(prefix + "BAD"), std::nullopt) << prefix;
    EXPECT_EQ(env.get(prefix + "OK"), std::optional<std::string>("wert")) << prefix;
    EXPECT_EQ(env.get(prefix + "UNSET"), std::nullopt) << prefix;
  }
}

TEST(SimShell, RecordsWhatItWasAskedToDoAndFailsOnRequest) {
  platform::sim::SimShell shell;
  ASSERT_TRUE(shell.open_url("https://app.morvane.ai/").has_value());
  ASSERT_TRUE(shell.start_process("cmd", {"/c", "start", "", "https://x"}).has_value());
  shell.fail_open_url(true);
  EXPECT_FALSE(shell.open_url("https://y").has_value());
  // The request that failed is not recorded, so the list still has one entry.
  EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://app.morvane.ai/"});
  ASSERT_EQ(shell.started_processes().size(), 1u);
  EXPECT_EQ(shell.started_processes()[0].args[3], "https://x");
}

}  // namespace
}  // namespace morvane
