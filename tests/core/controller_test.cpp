// The shared controller built from the files of a configuration folder in a fresh temporary
// folder, on the simulated desktop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "core/controller.hpp"
#include "framework/sim/host.hpp"
#include "platform/sim/credentials.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/env.hpp"
#include "platform/sim/protect.hpp"
#include "platform/sim/shell.hpp"

namespace morvane::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fsys = std::filesystem;

// Loads the controller from a real folder tree on disk, with simulated platform services around
// it, and checks what the load makes of the files and variables it finds there. A test puts files
// into `dir`, calls `load()` and inspects the controller it gets back. The shell must know `root`
// before the load, because the configuration folder is looked up through it. The simulated
// services stay reachable as members besides being handed to `platform`, so a test can change the
// folder or a variable first and the next load sees the change.
struct ControllerLoading : ::testing::Test {
  ControllerLoading() {
    std::random_device rd;
    // Two random numbers in the name keep test processes that share the temporary folder out of
    // each other's files.
    root = fsys::temp_directory_path() / ("morvane-core-test-" + std::to_string(rd()) + std::to_string(rd()));
    dir = root / "ai.morvane.deradez";
    fsys::create_directories(dir);
    shell->set_roaming_app_data(root);
    desktop->fill(platform);
    // Assigned after `fill`, so these are the services the controller gets, whatever `fill` put
    // into the same slots.
    platform.env = env;
    platform.shell = shell;
    platform.credentials = std::make_shared<platform::sim::SimCredentialStore>();
    platform.protect = std::make_shared<platform::sim::SimDataProtection>();
  }
  ~ControllerLoading() override {
    std::error_code ec;
    // The overload with an error code does not throw when a file cannot be removed. An exception
    // leaving the destructor would end the whole test program.
    fsys::remove_all(root, ec);
  }
  // Binary mode keeps the bytes as given, without newline translation. The temporary stream is
  // destroyed at the end of the statement, so the text is in the file before `load()` can read it.
  void write(std::string_view name, std::string_view text) { std::ofstream(dir / name, std::ios::binary) << text; }
  base::Result<std::shared_ptr<DictationController>> load() { return load_app_state(app->handle(), platform); }

  fsys::path root, dir;
  std::shared_ptr<platform::sim::SimDesktop> desktop = std::make_shared<platform::sim::SimDesktop>();
  std::shared_ptr<platform::sim::SimShell> shell = std::make_shared<platform::sim::SimShell>();
  std::shared_ptr<platform::sim::SimEnvironment> env = std::make_shared<platform::sim::SimEnvironment>();
  platform::Platform platform;
  std::optional<framework::App> app =
      framework::Builder().build(framework::Context{}, std::make_shared<framework::SimWindowHost>()).value();
};

TEST_F(ControllerLoading, IsBuiltFromTheSettingsFileWithEveryOtherFieldEmpty) {
  // Each key tests a different rule: a hotkey with spaces to trim, a gain that a 32-bit float
  // cannot hold exactly, a plain flag, and a key the settings do not know.
  write("settings.json", R"({"hotkey": "  f9 ", "micGain": 1.7, "liveText": true, "appUrl": "https://x.example"})");
  auto c = load();
  ASSERT_TRUE(c) << c.error().full();
  auto& ctl = **c;
  EXPECT_EQ(ctl.settings_path, dir / "settings.json");
  auto s = ctl.clone_current_settings();
  EXPECT_EQ(s.hotkey, "f9") << "normalised on load";
  EXPECT_TRUE(s.live_text);
  EXPECT_EQ(s.mic_gain, 1.7);
  EXPECT_EQ(ctl.microphone_gain->load(), 1.7f) << "the 32-bit float nearest to the value";
  // Loading writes nothing back (the dropped key is still in the file).
  EXPECT_THAT(fs::read_file(dir / "settings.json").value_or(""), HasSubstr("appUrl"));

  EXPECT_EQ(ctl.auth->base_url, "https://api.morvane.ai");
  EXPECT_EQ(ctl.auth->auth_cache_path, dir / "auth.json");
  EXPECT_EQ(ctl.auth->token_file_path, dir / "tokens.json");
  EXPECT_EQ(ctl.auth->client.timeout(), std::chrono::seconds(10));
  EXPECT_EQ(ctl.sync.config_dir, dir);
  EXPECT_EQ(ctl.sync.base_url, "https://api.morvane.ai");
  EXPECT_EQ(ctl.sync.client.timeout(), std::chrono::seconds(3));

  EXPECT_FALSE(ctl.session.value.has_value());
  // A load that left this lock held would block whoever next wants the session slot.
  EXPECT_FALSE(ctl.session.mutex.is_locked());
  EXPECT_EQ(ctl.generation.load(), 0u);
  EXPECT_FALSE(ctl.pause_item.value.has_value());
  EXPECT_FALSE(ctl.mic_preview.capture.has_value());
  const auto& press = ctl.hotkey_press.state;
  EXPECT_FALSE(press.pressed_at.has_value());
  EXPECT_EQ(press.tap_generation, 0u);
  EXPECT_FALSE(press.key_down || press.locked || press.tap_pending);
  EXPECT_FALSE(ctl.active || ctl.paused || ctl.learn_overlay || ctl.overlay_visible);
  ASSERT_TRUE(ctl.injection);
  EXPECT_EQ(ctl.injection->injectors().size(), 3u);
}

TEST_F(ControllerLoading, FallsBackToTheDefaultsSilentlyAndLeavesABrokenFileAlone) {
  // `nullopt` stands for no file at all, which is different from a file with unusable content.
  // Only the cases with text can check afterwards that the file was left alone.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"missing file", std::nullopt},
      {"invalid JSON", R"({"hotkey": )"},
      {"wrong type", R"({"micGain": "loud"})"},
      {"not an object", "[]"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::error_code ec;
    // Removes what the previous case wrote. On the first pass nothing is there yet, which is no
    // failure.
    fsys::remove(dir / "settings.json", ec);
    if (text) write("settings.json", *text);
    // Starts just before the load, so the check for no records covers that load alone.
    log::Capture capture;
    auto c = load();
    ASSERT_TRUE(c) << c.error().full();
    auto s = (*c)->clone_current_settings();
    EXPECT_EQ(s.hotkey, "right_ctrl");
    EXPECT_EQ(s.mic_gain, 1.0);
    EXPECT_EQ((*c)->microphone_gain->load(), 1.0f);
    EXPECT_TRUE(capture.records().empty()) << ::testing::PrintToString(capture.texts());
    if (text) {
      EXPECT_EQ(fs::read_file(dir / "settings.json").value_or(""), *text);
    }
  }
}

TEST_F(ControllerLoading, FailsWithoutAConfigurationFolder) {
  shell->set_roaming_app_data(std::nullopt);
  auto c = load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().full(), "no platform config directory");
}

TEST_F(ControllerLoading, TakesTheAccountServiceOverrideUnlessItIsBlank) {
  // Pairs of the variable's value and the address expected from it. Whitespace alone counts as
  // blank and gives the built-in address; account and sync must agree in both cases.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  \t", "https://api.morvane.ai"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
  };
  for (const auto& [value, expected] : cases) {
    env->set("MORVANE_ACCOUNT_URL", value);
    auto c = load();
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->auth->base_url, expected) << value;
    EXPECT_EQ((*c)->sync.base_url, expected) << value;
  }
}

TEST_F(ControllerLoading, MergesTheInjectionOverrideAndReadsTheAccountCache) {
  // The empty default list does not wipe out the built-in order, and the key "Chrome" is found
  // below as "chrome".
  write("injection-profiles.json", R"({"default": [], "apps": {"Chrome": ["clipboard"]}})");
  write("auth.json", R"({"email": "a@b.se", "org": "Vårdcentralen", "plan": "pro", "endpoint": ""})");
  auto c = load();
  ASSERT_TRUE(c);
  const auto& profiles = (*c)->injection->profiles();
  EXPECT_THAT(profiles.default_injectors, ElementsAre("keystroke", "clipboard"));
  EXPECT_THAT(profiles.apps.at("chrome"), ElementsAre("clipboard"));
  EXPECT_EQ((*c)->auth->profile_cache.get().email, "a@b.se");
}

TEST_F(ControllerLoading, IsFoundInTheStateRegistryUnderCoreOnceManaged) {
  auto handle = app->handle();
  auto before = handle.state<DictationController>(core_state_parameter);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), framework::AppHandle::state_missing_error("core"));
  auto c = load();
  ASSERT_TRUE(c);
  ASSERT_TRUE(handle.manage(*c));
  auto after = handle.state<DictationController>(core_state_parameter);
  ASSERT_TRUE(after);
  // Compares addresses: the registry must hand out the very controller that was managed, not a
  // second one with equal content.
  EXPECT_EQ(after->get(), c->get());
}

}  // namespace
}  // namespace morvane::core
