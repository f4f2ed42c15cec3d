// The settings pull and push on a controller loaded from a fresh configuration folder, against the
// account-service peer on loopback: real files, the real settings command, events delivered to the
// simulated window host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "auth/sync.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "core/apply_settings.hpp"
#include "core/controller.hpp"
#include "core/settings_sync.hpp"
#include "framework/plugins.hpp"
#include "framework/sim/host.hpp"
#include "peers/account_service/account_service.hpp"
#include "platform/beast/network.hpp"
#include "platform/sim/autostart.hpp"
#include "platform/sim/credentials.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/env.hpp"
#include "platform/sim/protect.hpp"
#include "platform/sim/shell.hpp"

namespace morvane::core {
namespace {

using ::testing::HasSubstr;
namespace fsys = std::filesystem;

// Drives settings pulls and pushes through one fixture that owns the service peer, the simulated
// platform and a restartable app with its controller. start() writes settings.json before the
// controller loads it, and pull() blocks until one pull has finished. change() returns once the
// record is stored, possibly with its push still running, so tests wait before they look at the
// upload. Outcomes are compared across the record in memory, the settings file, the version cache
// beside it, the list the service holds and the events sent to the window.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

struct SettingsSync : ::testing::Test {
  SettingsSync() {
    std::random_device rd;
    // Two random draws keep runs that overlap on one machine out of each other's folders.
    root = fsys::temp_directory_path() / ("morvane-settings-sync-" + std::to_string(rd()) + std::to_string(rd()));
    dir = root / "ai.morvane.deradez";
    fsys::create_directories(dir);
    shell->set_roaming_app_data(root);
    // Runs before the assignments below, so that they have the last word on the services they
    // name.
    desktop->fill(platform);
    env->set(std::string(auth::account_url_variable), peer.base_url());
    platform.env = env;
    platform.shell = shell;
    platform.credentials = std::make_shared<platform::sim::SimCredentialStore>();
    platform.protect = std::make_shared<platform::sim::SimDataProtection>();
    platform.autostart = autostart;
    platform.net = platform::beast::make_network();
    // The same token start() stores for a signed-in controller; the two strings must stay equal.
    peer.accept_token("token-1");
  }
  // Lets go of the controller and then the app before deleting the folder they work in. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~SettingsSync() override {
    controller.reset();
    app.reset();
    std::error_code ec;
    fsys::remove_all(root, ec);
  }

  // Can be called again within a test once controller and app are reset, as the table test does.
  // It returns void because the ASSERT macros need that.
  void start(std::string_view settings_file, bool signed_in = true) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // load_app_state reads it.
    std::ofstream(dir / "settings.json", std::ios::binary) << settings_file;
    // A new host per start keeps events of an earlier run out of changed_events().
    host = std::make_shared<framework::SimWindowHost>();
    auto built = framework::Builder()
                     .plugin(std::make_unique<framework::AutostartPlugin>(autostart, std::vector<std::string>{"--hidden"}))
                     .runtime_threads(2, 1)
                     .build(framework::Context{}, host);
    ASSERT_TRUE(built) << built.error().full();
    app.emplace(std::move(*built));
    framework::WindowDefinition window;
    window.label = "main";
    window.url = "index.html";
    ASSERT_TRUE(app->handle().create_window(window));
    auto c = load_app_state(app->handle(), platform);
    ASSERT_TRUE(c) << c.error().full();
    controller = *c;
    if (signed_in) {
      ASSERT_TRUE(auth::store_token(*controller->auth, auth::access_token_key, "token-1"));
    }
  }

  void pull() {
    // The coroutine runs on the app's runtime threads while the test thread blocks on the future;
    // get() also rethrows whatever the pull throws.
    auto done = asio::co_spawn(app->handle().runtime().executor(), pull_settings(controller), asio::use_future);
    done.get();
  }
  // Runs set_settings with the record in force changed by `patch`, then waits for its push.
  void change(const std::function<void(json::Value&)>& patch) {
    // Starts from the full record in force, so keys the patch leaves alone keep their values.
    auto record = settings::settings_to_value(controller->clone_current_settings());
    patch(record);
    json::Value args = json::Value::object();
    args.push("settings", record);
    ASSERT_TRUE(set_settings(controller, args));
  }
  bool wait_for_puts(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      // The request count alone only shows that a PUT reached the peer. The free lock shows that
      // the push holding it has also finished, so the cache can be read. The loop gives up after
      // 500 rounds of 10 ms, about five seconds.
      if (peer.count("PUT", "/v1/sync/settings") >= n && !controller->sync.locks->of(auth::settings_kind).is_locked()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Reads the disk on every call, so a test sees what was really written and can poll it.
  auth::Versioned<json::Value> cache() { return auth::read_settings_cache(dir, auth::settings_kind); }
  std::string file() { return fs::read_file(dir / "settings.json").value_or("<none>"); }
  std::vector<std::string> changed_events() {
    std::vector<std::string> out;
    for (const auto& e : host->events("main")) {
      if (e.name == settings_changed_event) out.push_back(json::to_compact(e.payload));
    }
    return out;
  }
  // The document the service holds, as an object value.
  json::Value service_document() {
    auto l = peer.list("settings");
    if (!l) return json::Value();
    auto data = parse(l->data);
    // Canonical form makes comparisons independent of key order. No list, an empty one or a
    // non-array yields a default value.
    return data.is_array() && !data.as_array().empty() ? json::canonical(data.as_array().front()) : json::Value();
  }

  // Declared first and so destroyed last, which keeps the service up while the other members go
  // away.
  peers::AccountService peer;
  fsys::path root, dir;
  std::shared_ptr<platform::sim::SimDesktop> desktop = std::make_shared<platform::sim::SimDesktop>();
  std::shared_ptr<platform::sim::SimShell> shell = std::make_shared<platform::sim::SimShell>();
  std::shared_ptr<platform::sim::SimEnvironment> env = std::make_shared<platform::sim::SimEnvironment>();
  std::shared_ptr<platform::sim::SimAutostart> autostart = std::make_shared<platform::sim::SimAutostart>();
  std::shared_ptr<framework::SimWindowHost> host = std::make_shared<framework::SimWindowHost>();
  platform::Platform platform;
  std::optional<framework::App> app;
  std::shared_ptr<DictationController> controller;
};

TEST_F(SettingsSync, ANewerServiceDocumentIsMergedWithoutTheDeviceLocalKeys) {
  start(R"({"hotkey": "f9", "micGain": 1.0, "style": "casual", "stylePerCategory": {"email": "formal", "chat": "casual"}})");
  peer.set_list("settings", 3,
                R"([{"language": "en", "hotkey": "f2", "micDeviceId": "usb-mic", "autostart": false,
                     "micGain": 1.5, "stylePerCategory": {"email": "casual"}, "custom": {"b": 1, "a": 2}}])");
  pull();

  auto s = controller->clone_current_settings();
  EXPECT_EQ(s.language, "en");
  EXPECT_EQ(s.hotkey, "f9") << "device-local";
  EXPECT_EQ(s.mic_device_id, std::nullopt) << "device-local";
  EXPECT_TRUE(s.autostart) << "device-local";
  EXPECT_EQ(s.style, settings::WritingStyle::casual) << "a key the document lacks stays";
  // The local map had email and chat, the document only email: chat disappears and email turns
  // from formal to casual.
  EXPECT_EQ(s.style_per_category, (std::map<std::string, settings::WritingStyle>{{"email", settings::WritingStyle::casual}}))
      << "an object is replaced whole";
  EXPECT_EQ(s.mic_gain, 1.5);
  EXPECT_EQ(controller->microphone_gain->load(), 1.5f) << "the pulled gain is the one in use";
  EXPECT_EQ(json::to_compact(s.extra.at("custom")), R"({"a":2,"b":1})");

  EXPECT_EQ(cache().version, 3u);
  EXPECT_THAT(file(), HasSubstr(R"("language": "en")"));
  // Exactly one event, carrying the complete merged record and not just the changed keys.
  EXPECT_EQ(changed_events(), std::vector<std::string>{settings::settings_to_json(s)});
  auto* launch = app->handle().plugin<framework::AutostartPlugin>();
  ASSERT_NE(launch, nullptr);
  // The record has autostart on while the launch entry is off, so the pull did not act on it.
  // value_or(true) turns a failed query into a test failure.
  EXPECT_EQ(launch->is_enabled().value_or(true), false) << "launch at login untouched";
}

TEST_F(SettingsSync, PullCases) {
  struct Case {
    std::string name;
    // nullopt leaves the cache file out, which counts as version 0.
    std::optional<std::string> cached;                                  // settings-sync.json
    std::optional<std::pair<std::uint64_t, std::string>> service;       // version, data
    // One flag covers the event and the rewritten file, since a pull is expected to do both or
    // neither.
    bool changes;                                                       // stored, saved, emitted
    std::uint64_t cached_after;
  };
  const std::string local = R"({"language": "de", "micGain": 1.0})";
  // The cached version and the settings move independently. With "de" in force, cache 4 holding
  // "fi" and service version 2 holding "en", the pull applies "fi" and stays at 4. A document with
  // a wrongly typed key changes no setting, not even its valid "en", yet the cache still advances
  // to 5.
  const std::vector<Case> cases = {
      {"first pull, service answers 404", std::nullopt, std::nullopt, false, 0},
      {"first pull, service list", std::nullopt, std::pair{1ull, R"([{"language": "en"}])"}, true, 1},
      {"equal version matching the settings", R"({"version": 4, "data": [{"language": "de"}]})",
       std::pair{4ull, R"([{"language": "de"}])"}, false, 4},
      {"equal version, other contents: the service's copy", R"({"version": 4, "data": [{"language": "de"}]})",
       std::pair{4ull, R"([{"language": "en"}])"}, true, 4},
      {"older service list: the cached document is merged", R"({"version": 4, "data": [{"language": "fi"}]})",
       std::pair{2ull, R"([{"language": "en"}])"}, true, 4},
      {"a key of the wrong type", std::nullopt, std::pair{5ull, R"([{"language": "en", "ehr": 7}])"}, false, 5},
      {"only device-local keys", std::nullopt, std::pair{5ull, R"([{"hotkey": "f1", "autostart": false}])"}, false, 5},
      {"two elements: the first counts", std::nullopt, std::pair{2ull, R"([{"language": "en"}, {"language": "fr"}])"},
       true, 2},
      {"integer gain where the record holds a real", std::nullopt, std::pair{2ull, R"([{"micGain": 1}])"}, true, 2},
      {"an element that is not an object", std::nullopt, std::pair{2ull, R"([["language", "en"]])"}, false, 2},
      {"an empty list", std::nullopt, std::pair{2ull, "[]"}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer lives on across cases, but controller, app and folder start over, so neither a
    // record nor a cache version leaks into the next case.
    controller.reset();
    app.reset();
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    if (c.cached) std::ofstream(dir / "settings-sync.json", std::ios::binary) << *c.cached;
    if (c.service) {
      peer.set_list("settings", c.service->first, c.service->second);
    } else {
      peer.script_once("GET", "/v1/sync/settings", {404, R"({"error":"no list stored"})"});
    }
    log::Capture capture;
    start(local);
    pull();
    EXPECT_EQ(changed_events().size(), c.changes ? 1u : 0u);
    // Compares exact text, which works because loading alone leaves the file as written; a save
    // rewrites it in full.
    EXPECT_EQ(file() != local, c.changes);
    EXPECT_EQ(cache().version, c.cached_after);
    EXPECT_TRUE(capture.texts("morvane_deradez_desktop").empty());
  }
}

TEST_F(SettingsSync, SignedOutThePullDoesNothingAndThePushOnlyAdvancesTheCache) {
  start(R"({"language": "de"})", false);
  // Gives a stray pull something to find: it would turn the language to "en" and create a cache
  // file.
  peer.set_list("settings", 9, R"([{"language": "en"}])");
  pull();
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_FALSE(fsys::exists(dir / "settings-sync.json"));
  EXPECT_EQ(controller->clone_current_settings().language, "de");

  change([](json::Value& r) { r.set("language", "sv"); });
  // Signed out there is no PUT to count, so the cache itself is polled, for about two seconds. It
  // goes from 0 to 1 when the push has run.
  for (int i = 0; i < 200 && cache().version == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cache().version, 1u);
  ASSERT_EQ(cache().items.size(), 1u);
  EXPECT_EQ(cache().items[0].find("language")->as_string(), "sv");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(SettingsSync, APushUploadsTheDocumentUnderTheNextVersion) {
  start(R"({"hotkey": "f9", "micDeviceId": "usb", "custom": true})");
  // Written after start(), so the push has to take its base version from the file: 6 here, which
  // makes the upload 7.
  std::ofstream(dir / "settings-sync.json", std::ios::binary) << R"({"version": 6, "data": [{}]})";
  change([](json::Value& r) { r.set("language", "en"); });
  ASSERT_TRUE(wait_for_puts(1));

  ASSERT_TRUE(peer.list("settings"));
  EXPECT_EQ(peer.list("settings")->version, 7u);
  auto expected = settings_document(controller->clone_current_settings());
  EXPECT_EQ(service_document(), expected);
  // The record does hold a hotkey and a microphone id, so their absence from the document comes
  // from filtering.
  for (auto key : device_local_keys) EXPECT_EQ(expected.find(key), nullptr) << key;
  EXPECT_EQ(expected.find("language")->as_string(), "en");
  EXPECT_NE(expected.find("custom"), nullptr) << "keys the record carries unnamed travel too";
  EXPECT_EQ(cache().version, 7u);
  auto put = peer.requests().back();
  EXPECT_EQ(put.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(put.body, auth::versioned_to_json(auth::Versioned<json::Value>{7, {expected}}, false));

  // A conflict leaves the service's copy in the cache and the settings as they are.
  peer.set_list("settings", 40, R"([{"language": "fi"}])");
  // The push builds on cached version 7 while the service is already at 40, so it is refused and
  // the cache takes the service's version.
  change([](json::Value& r) { r.set("language", "da"); });
  ASSERT_TRUE(wait_for_puts(2));
  EXPECT_EQ(cache().version, 40u);
  EXPECT_EQ(controller->clone_current_settings().language, "da");
  EXPECT_THAT(file(), HasSubstr(R"("language": "da")"));
  // Neither the local changes nor the conflict may announce a settings change to the window.
  EXPECT_TRUE(changed_events().empty());
}

TEST_F(SettingsSync, PushesStartedTogetherUploadOneAfterAnotherAndTheLastRecordWins) {
  start("{}");
  constexpr int threads = 4;
  constexpr int each = 6;
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop variable changes while the threads run. The writers
    // touch only the language, so overlapping read-and-store rounds cannot undo another key.
    callers.emplace_back([this, t] {
      for (int i = 0; i < each; ++i) {
        auto language = fmt::format("l{}-{}", t, i);
        change([&](json::Value& r) { r.set("language", language); });
      }
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_TRUE(wait_for_puts(threads * each));
  // No push built on a version another had taken (the service accepted every one), and the last
  // upload carries the record in force.
  EXPECT_EQ(peer.list("settings")->version, std::uint64_t{threads * each});
  EXPECT_EQ(cache().version, std::uint64_t{threads * each});
  // Which thread stores last is not fixed, so the upload is compared with the record in force and
  // not with a particular language.
  EXPECT_EQ(service_document(), settings_document(controller->clone_current_settings()));
}

TEST_F(SettingsSync, AChangeStoredWhileThePullWaitsSurvivesItAndIsUploadedWithIt) {
  start(R"({"language": "de", "sounds": true})");
  peer.set_list("settings", 3, R"([{"language": "en"}])");
  // Repeats the stored list, delayed by 400 ms to hold the pull open between its request and its
  // reply.
  peers::Reply slow{200, R"({"version": 3, "data": [{"language": "en"}]})"};
  slow.delay = std::chrono::milliseconds(400);
  peer.script_once("GET", "/v1/sync/settings", slow);

  auto pulling = asio::co_spawn(app->handle().runtime().executor(), pull_settings(controller), asio::use_future);
  // Waits until the request has reached the peer, so the change below falls inside that delay and
  // not before the pull began.
  for (int i = 0; i < 200 && peer.count("GET", "/v1/sync/settings") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  change([](json::Value& r) { r.set("sounds", false); });
  pulling.get();

  auto s = controller->clone_current_settings();
  EXPECT_EQ(s.language, "en") << "the pulled key";
  EXPECT_FALSE(s.sounds) << "the local change made meanwhile";
  EXPECT_THAT(file(), HasSubstr(R"("sounds": false)"));

  // The push waited for the pull and uploaded the merged record.
  ASSERT_TRUE(wait_for_puts(1));
  // The pull put version 3 in the cache and the waiting push went one above it.
  EXPECT_EQ(peer.list("settings")->version, 4u);
  EXPECT_EQ(service_document(), settings_document(s));
}

TEST_F(SettingsSync, AFailedSaveWarnsAndThePulledRecordStaysInForce) {
  start(R"({"language": "de"})");
  fsys::remove(dir / "settings.json");
  // A non-empty directory in place of the file makes the save fail, since a file can be neither
  // written nor renamed over it.
  fsys::create_directories(dir / "settings.json" / "blocked");
  peer.set_list("settings", 2, R"([{"language": "en"}])");
  log::Capture capture;
  pull();
  auto warnings = capture.texts("morvane_deradez_desktop::core");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("failed saving pulled settings: "));
  // The record is replaced and the single event sent even though nothing reached the disk; the
  // failure shows only in the log.
  EXPECT_EQ(controller->clone_current_settings().language, "en");
  EXPECT_EQ(changed_events().size(), 1u);
}

}  // namespace
}  // namespace morvane::core
