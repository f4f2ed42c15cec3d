// Putting a settings record from the front end in force, on a controller loaded from a fresh
// configuration folder on the simulated desktop: real files, the real hotkey registration against
// the simulated global shortcuts, the real launch-at-login plugin over the simulated entry store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "core/apply_settings.hpp"
#include "core/controller.hpp"
#include "core/dictation.hpp"
#include "core/events.hpp"
#include "core/hotkeys.hpp"
#include "framework/plugins.hpp"
#include "framework/sim/host.hpp"
#include "hotkey/registration.hpp"
#include "platform/sim/autostart.hpp"
#include "platform/sim/credentials.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/env.hpp"
#include "platform/sim/hooks.hpp"
#include "platform/sim/protect.hpp"
#include "platform/sim/shell.hpp"

namespace morvane::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fsys = std::filesystem;

// The log target that warnings() filters on. It has to match the text the core logs under, or the
// exact warning counts below would find nothing.
constexpr std::string_view core_target = "morvane_deradez_desktop::core";
// An upper bound for work done on the runtime's threads. A wait ends as soon as its condition
// holds, so only a failing case takes this long.
constexpr auto wait_limit = std::chrono::seconds(20);

// A text that does not parse marks the case as failed but gives an empty value back, so the caller
// goes on without reading a missing result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The command receives its arguments as one object, with the record under the key `settings`.
json::Value args_with(std::string_view record) {
  json::Value args = json::Value::object();
  args.push("settings", parse(record));
  return args;
}

// Normalised like a record that is put in force, because the bare parse of `{}` may differ from
// what the controller holds.
settings::Settings defaults() {
  auto s = settings::parse_settings("{}");
  EXPECT_TRUE(s);
  settings::normalize_settings(*s);
  return *s;
}

// Records every upload the settings push hands over.
struct Uploads;
// A free coroutine with parameters by value: they are copied into the coroutine's frame and stay
// valid after the caller has returned. The captures of a lambda coroutine would live in the lambda
// object and could be gone before the body runs.
Task<void> record_upload(std::shared_ptr<Uploads> uploads, settings::Settings s);

struct Uploads {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<settings::Settings> records;

  // Counts uploads since the start of the run, not new ones, so records that arrived before the
  // call count too. Returns false when the limit passes first.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, wait_limit, [&] { return records.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return records.size();
  }
};

Task<void> record_upload(std::shared_ptr<Uploads> u, settings::Settings s) {
  {
    std::lock_guard lock(u->mu);
    u->records.push_back(std::move(s));
  }
  u->cv.notify_all();
  co_return;
}

Task<void> drain_inputs(base::Receiver<stream::StreamInput> rx,
                        std::shared_ptr<std::promise<std::vector<std::string>>> done) {
  std::vector<std::string> got;
  // recv gives nothing once the last sender is gone, and that ends the loop. The promise is set
  // only then, so a ready future also proves that the dictation has let go of its input.
  while (auto input = co_await rx.recv()) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, stream::StreamInput::Cancel>) got.push_back("cancel");
          if constexpr (std::is_same_v<T, stream::StreamInput::End>) got.push_back("end");
          if constexpr (std::is_same_v<T, stream::StreamInput::Commit>) got.push_back("commit");
          if constexpr (std::is_same_v<T, stream::StreamInput::Audio>) got.push_back("audio");
        },
        input->value);
  }
  done->set_value(std::move(got));
}

// Only warnings of the core itself, in the order they were logged. Messages of other targets or
// levels do not disturb the exact counts.
std::vector<std::string> warnings(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::warn && r.target == core_target) out.push_back(r.text);
  }
  return out;
}

struct ApplySettings : ::testing::Test {
  ApplySettings() {
    std::random_device rd;
    // Two random numbers in the name give each fixture a folder of its own, so test processes
    // running side by side do not share settings.
    root = fsys::temp_directory_path() / ("morvane-apply-test-" + std::to_string(rd()) + std::to_string(rd()));
    dir = root / "ai.morvane.deradez";
    // Must happen before start(): the configuration folder is found through this shell, and `dir`
    // has to be the same place.
    shell->set_roaming_app_data(root);
    fresh();
  }
  ~ApplySettings() override {
    // The run is stopped before its files are deleted, so nothing still working on them finds the
    // folder gone.
    stop();
    std::error_code ec;
    // The form with an error code does not throw, which matters in a destructor.
    fsys::remove_all(root, ec);
  }

  void stop() {
    if (controller) {
      // The uploader is replaced under its mutex because a push may read it from another thread.
      // Afterwards no later push can reach this run's recorder.
      std::lock_guard lock(controller->settings_uploader.mutex);
      controller->settings_uploader.value = nullptr;
    }
    // Drops only the fixture's own reference: start() also hands the controller to the application
    // and the hotkeys, which are released next. The application goes last because both were set up
    // on its handle.
    controller.reset();
    hotkeys.reset();
    app.reset();
  }

  // A new run on a new desktop, for the next case of a table.
  void fresh() {
    stop();
    std::error_code ec;
    fsys::remove_all(dir, ec);
    fsys::create_directories(dir);
    // Each simulated service is made anew, so registrations, launch entries, events and uploads of
    // the previous row cannot count in the next one. Only the clock and the shell carry over.
    desktop = std::make_shared<platform::sim::SimDesktop>(clock);
    hooks = std::make_shared<platform::sim::SimInputHooks>();
    shortcuts = std::make_shared<platform::sim::SimGlobalShortcuts>();
    autostart = std::make_shared<platform::sim::SimAutostart>();
    host = std::make_shared<framework::SimWindowHost>();
    uploads = std::make_shared<Uploads>();
    // Emptied before the desktop fills in its services, since doing it afterwards would wipe them.
    platform = platform::Platform{};
    desktop->fill(platform);
    platform.env = std::make_shared<platform::sim::SimEnvironment>();
    platform.shell = shell;
    platform.credentials = std::make_shared<platform::sim::SimCredentialStore>();
    platform.protect = std::make_shared<platform::sim::SimDataProtection>();
    platform.hooks = hooks;
    // The fixture and the platform share the same object, which lets a case inspect or disturb
    // what the controller uses.
    platform.shortcuts = shortcuts;
    platform.autostart = autostart;
  }

  // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before anything loads it.
  void write_settings(std::string_view text) { std::ofstream(dir / "settings.json", std::ios::binary) << text; }
  std::string file_text() { return fs::read_file(dir / "settings.json").value_or("<unreadable>"); }

  // Builds the application and the controller from settings.json, installs the hotkeys (which
  // register the loaded hotkey) and an uploader that records what it is handed.
  void start(std::string_view settings_file) {
    // Written first, since load_app_state below reads this file. An ASSERT that fails in here ends
    // only start() and not the case that called it.
    write_settings(settings_file);
    // `--hidden` is what the plugin stores with the entry, and the cases look for exactly this
    // argument when launch at login is on.
    auto built = framework::Builder()
                     .plugin(std::make_unique<framework::AutostartPlugin>(autostart, std::vector<std::string>{"--hidden"}))
                     .runtime_threads(1, 1)
                     .build(framework::Context{}, host);
    ASSERT_TRUE(built) << built.error().full();
    app.emplace(std::move(*built));
    auto handle = app->handle();
    framework::WindowDefinition window;
    window.label = "main";
    window.url = "index.html";
    ASSERT_TRUE(handle.create_window(window)) << "a window with a page holds one web view";
    auto c = load_app_state(handle, platform, clock);
    ASSERT_TRUE(c) << c.error().full();
    controller = *c;
    ASSERT_TRUE(handle.manage(controller));
    hotkeys = install_dictation_hotkeys(handle, controller);
    {
      std::lock_guard lock(controller->settings_uploader.mutex);
      // The lambda keeps its own reference to this run's recorder, so an upload that finishes late
      // still has somewhere to write after fresh() has replaced `uploads`.
      controller->settings_uploader.value = [u = uploads](std::shared_ptr<DictationController>,
                                                          settings::Settings s) {
        return record_upload(u, std::move(s));
      };
    }
  }

  // A dictation in progress: a session in the slot whose stream input the test holds, active,
  // and locked hands-free.
  base::Receiver<stream::StreamInput> start_fake_dictation() {
    // The sender goes into the session and the receiver to the caller, who must keep it: the
    // channel's state is part of what the cases observe.
    auto [tx, rx] = base::make_channel<stream::StreamInput>();
    DictationSession session;
    session.input = std::move(tx);
    session.generation = 1;
    // The session and the controller carry the same generation, so the session counts as the
    // current one and not as left over from an earlier dictation.
    controller->generation.store(1);
    controller->session.value = std::move(session);
    controller->active.store(true);
    std::lock_guard lock(controller->hotkey_press.mutex);
    controller->hotkey_press.state.locked = true;
    // The move has to be spelled out: `rx` is a structured binding, and those are not moved
    // implicitly on return.
    return std::move(rx);
  }

  // What the stream of the fake dictation receives until its last sender is gone.
  std::future<std::vector<std::string>> drain(base::Receiver<stream::StreamInput> rx) {
    // Shared between this function and the coroutine, so the promise lives until the runtime has
    // finished reading, however long that takes.
    auto done = std::make_shared<std::promise<std::vector<std::string>>>();
    auto future = done->get_future();
    app->handle().spawn(drain_inputs(std::move(rx), done));
    return future;
  }

  // Collects the payloads of the state events sent to the main window, in order and as compact
  // JSON. An empty list means the window was told nothing about the dictation.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : host->events("main")) {
      if (e.name == dictation_state_event) out.push_back(json::to_compact(e.payload));
    }
    return out;
  }
  // The cases use this counter to see a trigger reset: it goes up by one when the press state is
  // cleared and stays the same otherwise.
  std::uint64_t tap_generation() {
    std::lock_guard lock(controller->hotkey_press.mutex);
    return controller->hotkey_press.state.tap_generation;
  }
  bool session_held() { return controller->session.value.has_value(); }
  platform::Shortcut accelerator(std::string_view text) {
    auto s = hotkey::parse_accelerator(text);
    EXPECT_TRUE(s) << text;
    return *s;
  }
  // Goes through the command's own entry point, so parsing, normalising, saving and the answer are
  // all covered.
  base::Result<json::Value> call(std::string_view record) { return set_settings(controller, args_with(record)); }

  fsys::path root, dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<platform::sim::SimShell> shell = std::make_shared<platform::sim::SimShell>();
  std::shared_ptr<platform::sim::SimDesktop> desktop;
  std::shared_ptr<platform::sim::SimInputHooks> hooks;
  std::shared_ptr<platform::sim::SimGlobalShortcuts> shortcuts;
  std::shared_ptr<platform::sim::SimAutostart> autostart;
  std::shared_ptr<framework::SimWindowHost> host;
  std::shared_ptr<Uploads> uploads;
  platform::Platform platform;
  std::optional<framework::App> app;
  std::shared_ptr<DictationController> controller;
  std::shared_ptr<DictationHotkeys> hotkeys;
};

TEST_F(ApplySettings, AnEqualRecordIsSavedAndUploadedButChangesNothingElse) {
  // Launch at login was switched off outside the program: an unchanged `autostart` must not
  // ask the plugin to switch it on again.
  start(R"({"hotkey": "ctrl+shift+d", "micGain": 1.5, "custom": [1, 2]})");
  const auto in_force = controller->clone_current_settings();
  // Held to the end of the case although nothing is read from it. If it were dropped, the
  // session's sender would have no receiver left.
  auto rx = start_fake_dictation();
  // Different from the stored 1.5, so the check further down can tell whether the cell was written
  // again.
  controller->microphone_gain->store(0.25f);
  // Taken after start(), which registers the loaded hotkey itself, so only registrations caused by
  // the call would show.
  const auto history = shortcuts->history();
  const auto tap = tap_generation();

  log::Capture capture;
  auto answer = call(settings::settings_to_json(in_force));
  ASSERT_TRUE(answer) << answer.error().full();
  // The upload runs on the runtime's threads and may finish after the answer, so its record is
  // read only after this wait.
  ASSERT_TRUE(uploads->wait_for(1));

  EXPECT_EQ(json::to_compact(*answer), settings::settings_to_json(in_force)) << "the text form, declared order";
  EXPECT_EQ(controller->clone_current_settings(), in_force);
  EXPECT_EQ(file_text(), settings::settings_to_file_text(in_force)) << "settings.json is rewritten";
  EXPECT_EQ(controller->microphone_gain->load(), 1.5f) << "the gain cell is written on every call";
  EXPECT_EQ(shortcuts->history(), history) << "no registration";
  EXPECT_FALSE(autostart->entry("").has_value()) << "the plugin was not asked";
  EXPECT_EQ(tap_generation(), tap) << "no trigger reset";
  EXPECT_TRUE(session_held()) << "the dictation goes on";
  EXPECT_THAT(states(), IsEmpty());
  EXPECT_THAT(warnings(capture), IsEmpty());
  EXPECT_EQ(uploads->count(), 1u);
  EXPECT_EQ(uploads->records[0], in_force) << "the upload gets the record in force";
}

TEST_F(ApplySettings, AnEmptyRecordTakesEveryDefaultAndSwitchesLaunchAtLoginOn) {
  start(R"({"hotkey": "ctrl+shift+d", "autostart": false, "language": "en", "custom": true})");

  // A key missing from the record gets its default and not the stored value. The stored
  // `autostart` is false and the default is true, so the call counts as a change and the plugin is
  // asked.
  auto answer = call("{}");
  ASSERT_TRUE(answer) << answer.error().full();
  ASSERT_TRUE(uploads->wait_for(1));

  const auto expected = defaults();
  EXPECT_EQ(controller->clone_current_settings(), expected) << "nothing is taken over, extra keys are gone";
  EXPECT_EQ(json::to_compact(*answer), settings::settings_to_json(expected));
  EXPECT_EQ(answer->find("custom"), nullptr);
  EXPECT_EQ(autostart->entry(""), std::optional<std::vector<std::string>>({"--hidden"}));
  EXPECT_THAT(shortcuts->registered(), IsEmpty()) << "right_ctrl is a raw trigger: the accelerator is gone";
  // Plain accelerators go to the global shortcuts, a raw trigger to the listener. Both sides are
  // checked, so the hotkey cannot stay active in two places.
  EXPECT_TRUE(hotkeys->listener().current_raw_trigger().has_value());
  EXPECT_EQ(file_text(), settings::settings_to_file_text(expected));
}

TEST_F(ApplySettings, OnlyTheGainChangingDuringADictationLetsItGoOnWithTheClampedGain) {
  start(R"({"hotkey": "ctrl+shift+d"})");
  auto rx = start_fake_dictation();
  const auto tap = tap_generation();
  const auto history = shortcuts->history();

  // 3.0 is above the limit and becomes 2.0. The cell, the record in force and the answer must all
  // show the clamped number, or the front end would display a gain that is not in use.
  auto answer = call(R"({"hotkey": "ctrl+shift+d", "micGain": 3.0})");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(uploads->wait_for(1));

  EXPECT_EQ(controller->microphone_gain->load(), 2.0f);
  EXPECT_EQ(controller->clone_current_settings().mic_gain, 2.0);
  EXPECT_EQ(answer->find("micGain")->as_f64(), 2.0);
  // The gain says nothing about what a key press means, so there is no reset, no new registration
  // and no state event.
  EXPECT_EQ(tap_generation(), tap);
  EXPECT_EQ(shortcuts->history(), history);
  EXPECT_TRUE(session_held());
  EXPECT_TRUE(controller->active.load());
  EXPECT_THAT(states(), IsEmpty());
}

TEST_F(ApplySettings, ChangesOfTheTriggersMeaningCancelADictationAndRegisterTheSameHotkeyAgain) {
  // Each row differs from the loaded record in one field, and the hotkey text is the same
  // throughout, so the reset can only come from the named field.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"mode", R"({"hotkey": "ctrl+shift+d", "mode": "toggle"})"},
      {"liveText", R"({"hotkey": "ctrl+shift+d", "liveText": true})"},
      {"micDeviceId", R"({"hotkey": "ctrl+shift+d", "micDeviceId": "USB Mic"})"},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    start(R"({"hotkey": "ctrl+shift+d"})");
    // History entries are the shortcut with `+` for a registration or `-` for a removal in front.
    // Cutting the first character leaves the name to build the expected entries from.
    const std::string shortcut = shortcuts->history().back().substr(1);
    auto inputs = drain(start_fake_dictation());
    {
      // Leaves the key held down as well, so the case proves that the reset clears a press in
      // progress and not just the hands-free lock.
      std::lock_guard lock(controller->hotkey_press.mutex);
      controller->hotkey_press.state.key_down = true;
      controller->hotkey_press.state.pressed_at = clock->now();
    }
    const auto tap = tap_generation();
    const auto history = shortcuts->history();

    auto answer = call(record);
    ASSERT_TRUE(answer);
    // Becomes ready only when the session's sender is gone. Checking this first keeps get() below
    // from blocking forever if the dictation was not cancelled.
    ASSERT_EQ(inputs.wait_for(wait_limit), std::future_status::ready);

    EXPECT_THAT(inputs.get(), ElementsAre("cancel", "end")) << "the dictation is cancelled";
    EXPECT_THAT(states(), ElementsAre(R"({"state":"idle"})"));
    EXPECT_FALSE(controller->active.load());
    {
      std::lock_guard lock(controller->hotkey_press.mutex);
      const auto& p = controller->hotkey_press.state;
      EXPECT_FALSE(p.locked || p.tap_pending || p.key_down) << "the hands-free latch is cleared";
      EXPECT_FALSE(p.pressed_at.has_value());
      EXPECT_EQ(p.tap_generation, tap + 1);
    }
    auto expected_history = history;
    // Removed first, then registered: the other way round the shortcut would still be taken by its
    // own earlier registration.
    expected_history.push_back("-" + shortcut);
    expected_history.push_back("+" + shortcut);
    EXPECT_EQ(shortcuts->history(), expected_history) << "the unchanged hotkey is registered once more";
    ASSERT_TRUE(uploads->wait_for(1));

    // Ends this run before the next row calls start(). If an ASSERT leaves the loop early, the
    // fixture's destructor cleans up instead.
    fresh();
  }
}

TEST_F(ApplySettings, TheHotkeyChangesByExactTextAfterTrimming) {
  struct Case {
    const char* name;
    const char* hotkey;
    bool changed;
  };
  // Only the blanks around the text are ignored. `Ctrl+Shift+D` means the same keys as
  // `ctrl+shift+d` but counts as changed, because the texts are compared and not the parsed
  // shortcuts.
  const std::vector<Case> cases = {
      {"blanks around it", "  ctrl+shift+d\t", false},
      {"letter case", "Ctrl+Shift+D", true},
      {"another accelerator", "ctrl+alt+f9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(R"({"hotkey": "ctrl+shift+d"})");
    const auto tap = tap_generation();
    const auto history = shortcuts->history();

    // json::quote escapes the tab in the first row, which would not be valid inside a JSON string
    // as it is. The doubled braces are how fmt writes a single one.
    auto answer = call(fmt::format(R"({{"hotkey": {}}})", json::quote(c.hotkey)));
    ASSERT_TRUE(answer);
    ASSERT_TRUE(uploads->wait_for(1));

    // An unchanged row expects the trimmed text, a changed one the text exactly as sent,
    // upper-case letters included.
    const std::string expected_text = c.changed ? c.hotkey : "ctrl+shift+d";
    EXPECT_EQ(answer->find("hotkey")->as_string(), expected_text);
    EXPECT_EQ(controller->clone_current_settings().hotkey, expected_text);
    EXPECT_EQ(tap_generation(), c.changed ? tap + 1 : tap);
    // A change adds two entries, the removal of the old registration and the new one. An unchanged
    // hotkey adds none.
    EXPECT_EQ(shortcuts->history().size(), history.size() + (c.changed ? 2 : 0));
    EXPECT_THAT(shortcuts->registered(), ElementsAre(accelerator(expected_text)));

    fresh();
  }
}

TEST_F(ApplySettings, AHotkeyThatCannotBeRegisteredIsRolledBackInMemoryTheAnswerAndTheFile) {
  struct Case {
    const char* name;
    const char* hotkey;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"held by another program", "ctrl+alt+k", "hotkey re-registration failed: registering hotkey 'ctrl+alt+k' failed: "},
      {"not an accelerator", "ctrl+nosuchkey", "hotkey re-registration failed: invalid hotkey 'ctrl+nosuchkey': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(R"({"hotkey": "ctrl+shift+d"})");
    // Taken after start(), so the loaded hotkey is registered normally and only the change runs
    // into the conflict.
    shortcuts->take_by_other_application(accelerator("ctrl+alt+k"));
    auto inputs = drain(start_fake_dictation());

    log::Capture capture;
    // The language changes in the same record to show that only the hotkey is rolled back and not
    // the whole record.
    auto answer = call(fmt::format(R"({{"hotkey": {}, "language": "en"}})", json::quote(c.hotkey)));
    ASSERT_TRUE(answer);
    ASSERT_EQ(inputs.wait_for(wait_limit), std::future_status::ready);
    ASSERT_TRUE(uploads->wait_for(1));

    auto warned = warnings(capture);
    // Exactly one: a second warning would mean that putting the previous hotkey back had failed
    // too.
    ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
    EXPECT_THAT(warned[0], StartsWith(c.warning));
    EXPECT_THAT(shortcuts->registered(), ElementsAre(accelerator("ctrl+shift+d"))) << "the previous one is back";
    EXPECT_EQ(answer->find("hotkey")->as_string(), "ctrl+shift+d");
    EXPECT_EQ(answer->find("language")->as_string(), "en") << "the rest of the record is in force";
    const auto in_force = controller->clone_current_settings();
    EXPECT_EQ(in_force.hotkey, "ctrl+shift+d");
    // The record was sent with the refused hotkey, so the file has to hold the rolled-back one.
    // Otherwise the next start would try the bad hotkey again.
    EXPECT_EQ(file_text(), settings::settings_to_file_text(in_force)) << "the file agrees with what runs";
    EXPECT_THAT(inputs.get(), ElementsAre("cancel", "end")) << "the trigger reset still runs";
    EXPECT_EQ(uploads->records.at(0).hotkey, "ctrl+shift+d") << "the upload reads the record when it runs";

    fresh();
  }
}

TEST_F(ApplySettings, ABlankOrNullMicrophoneIsAbsent) {
  struct Case {
    const char* name;
    const char* stored;  // settings.json
    const char* sent;
    bool changed;
  };
  // Blank text and null both mean "no device", so they change something only when a device is
  // stored. The last row differs from the stored name in one letter's case and still counts as a
  // change, because device names are compared exactly.
  const std::vector<Case> cases = {
      {"empty while none is stored", R"({"hotkey": "ctrl+shift+d"})", R"("")", false},
      {"blank while none is stored", R"({"hotkey": "ctrl+shift+d"})", R"(" \t ")", false},
      {"null while none is stored", R"({"hotkey": "ctrl+shift+d"})", "null", false},
      {"null while one is stored", R"({"hotkey": "ctrl+shift+d", "micDeviceId": "USB Mic"})", "null", true},
      {"another one", R"({"hotkey": "ctrl+shift+d", "micDeviceId": "USB Mic"})", R"("USB mic")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.stored);
    const auto tap = tap_generation();

    // `sent` is already JSON, with its quotes where it is a string, and goes in unquoted. Quoting
    // it again would turn null into the text "null".
    auto answer = call(fmt::format(R"({{"hotkey": "ctrl+shift+d", "micDeviceId": {}}})", c.sent));
    ASSERT_TRUE(answer);
    ASSERT_TRUE(uploads->wait_for(1));

    EXPECT_EQ(tap_generation(), c.changed ? tap + 1 : tap);
    const auto in_force = controller->clone_current_settings();
    // The only row that ends with a device in force. In the others the record holds none.
    if (std::string_view(c.sent) == R"("USB mic")") {
      EXPECT_EQ(in_force.mic_device_id, std::optional<std::string>("USB mic"));
    } else {
      EXPECT_FALSE(in_force.mic_device_id.has_value());
      // The key must be present with the value null and not be left out, so the front end can tell
      // "none" from a field it was not sent.
      const json::Value* sent_back = answer->find("micDeviceId");
      ASSERT_NE(sent_back, nullptr);
      EXPECT_TRUE(sent_back->is_null()) << json::to_compact(*answer);
    }

    fresh();
  }
}

TEST_F(ApplySettings, AFolderThatCannotBeWrittenLeavesTheNewRecordInForce) {
  start(R"({"hotkey": "ctrl+shift+d"})");
  // A plain file where the configuration folder should be.
  fsys::remove_all(dir);
  // A plain file at this path makes creating the folder fail, which is the first step of saving.
  // The fixture's destructor removes it together with `root`.
  std::ofstream(dir) << "not a folder";

  log::Capture capture;
  auto answer = call(R"({"hotkey": "ctrl+shift+d", "language": "en"})");
  ASSERT_TRUE(answer) << answer.error().full();
  // A failed save does not stop the upload: the record in force is still handed over.
  ASSERT_TRUE(uploads->wait_for(1));

  auto warned = warnings(capture);
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
  EXPECT_THAT(warned[0], StartsWith("failed saving settings: creating config dir "));
  EXPECT_EQ(answer->find("language")->as_string(), "en");
  EXPECT_EQ(controller->clone_current_settings().language, "en");
}

TEST_F(ApplySettings, AnUnreadableArgumentChangesNothing) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // The expected texts are only the beginning of each error, since the parser adds details after
  // them. `Toggle` is refused because the names of modes are case-sensitive.
  const std::vector<Case> cases = {
      {"missing key", R"({"record": {}})",
       "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
      {"not an object", R"({"settings": []})", "invalid args `settings` for command `set_settings`: invalid type: "},
      {"wrong type", R"({"settings": {"micGain": "loud"}})",
       "invalid args `settings` for command `set_settings`: invalid type: string \"loud\""},
      {"unknown mode", R"({"settings": {"mode": "Toggle"}})",
       "invalid args `settings` for command `set_settings`: unknown variant `Toggle`"},
  };
  // One run serves all rows: none of them may change anything, so the snapshots below must still
  // hold after the last one.
  start(R"({"hotkey": "ctrl+shift+d", "micGain": 1.5, "autostart": false})");
  const auto in_force = controller->clone_current_settings();
  const auto file = file_text();
  const auto history = shortcuts->history();
  const auto tap = tap_generation();
  // An accepted call writes the gain cell even when nothing changed. A value other than the stored
  // 1.5 therefore reveals whether a refused call got that far.
  controller->microphone_gain->store(0.25f);

  log::Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the command directly, because args_with would add the `settings` key that the first
    // row leaves out.
    auto answer = set_settings(controller, parse(c.args));
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().full(), StartsWith(c.error));
  }
  EXPECT_EQ(controller->clone_current_settings(), in_force);
  EXPECT_EQ(file_text(), file);
  EXPECT_EQ(controller->microphone_gain->load(), 0.25f);
  EXPECT_EQ(shortcuts->history(), history);
  EXPECT_EQ(tap_generation(), tap);
  EXPECT_THAT(warnings(capture), IsEmpty());

  // The first readable call is the first to start an upload.
  ASSERT_TRUE(call(settings::settings_to_json(in_force)));
  ASSERT_TRUE(uploads->wait_for(1));
  EXPECT_EQ(uploads->count(), 1u);
}

TEST_F(ApplySettings, LaunchAtLoginFollowsTheValueAndAFailureIsOnlyLogged) {
  start(R"({"hotkey": "ctrl+shift+d"})");
  auto handle = app->handle();

  apply_autostart(handle, true);
  EXPECT_EQ(autostart->entry(""), std::optional<std::vector<std::string>>({"--hidden"}));
  apply_autostart(handle, false);
  EXPECT_FALSE(autostart->entry("").has_value());

  // The failure stays set for the rest of the case, so the direct call and the one through the
  // command both meet it.
  autostart->set_failure("access denied");
  log::Capture capture;
  apply_autostart(handle, true);
  EXPECT_THAT(warnings(capture), ElementsAre("autostart update failed: access denied"));

  // Through the command: only a changed value reaches the plugin, and its failure leaves the
  // stored value as sent.
  auto answer = call(R"({"hotkey": "ctrl+shift+d", "autostart": false})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("autostart")->as_bool(), false);
  // The capture is still the one from the direct call, so its warning comes first and the second
  // is the one from the command.
  EXPECT_THAT(warnings(capture), ElementsAre("autostart update failed: access denied",
                                                      "autostart update failed: access denied"));
}

}  // namespace
}  // namespace morvane::core
