// The program's own setup starts the session check loop: run on the simulated desktop with a
// manual clock against the account-service peer, a signed-in desktop fills its list caches at
// start and signs out when the service revokes the session at the next check.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "framework/sim/host.hpp"
#include "manifest/app_config.hpp"
#include "peers/account_service/account_service.hpp"
#include "shell/sim_program.hpp"

namespace morvane::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A manual clock that counts the session check loop's 300-second sleeps: the loop is between
// passes once its count goes up.
class LoopClock : public base::ManualClock {
 public:
  std::atomic<int> loop_sleeps{0};

 protected:
  void start_wait(base::SteadyTime deadline, asio::any_io_executor ex,
                  asio::any_completion_handler<void(boost::system::error_code)> handler) override {
    const bool loop_sleep = deadline - now() == std::chrono::seconds(300);
    ManualClock::start_wait(deadline, std::move(ex), std::move(handler));
    if (loop_sleep) ++loop_sleeps;
  }
};

platform::GenericCredential access_token(std::string_view token) {
  platform::GenericCredential c;
  c.target_name = "accessToken.ai.morvane.deradez";
  c.user_name = "accessToken";
  for (char ch : token) {
    c.blob.push_back(static_cast<std::uint8_t>(ch));
    c.blob.push_back(0);
  }
  c.persist = platform::CredentialPersist::enterprise;
  return c;
}

// The child's exit code tells which step failed: 0 when all held.
int run_program_signed_in() {
  std::random_device rd;
  const auto root = std::filesystem::temp_directory_path() / ("morvane-session-program-" + std::to_string(rd()));
  const auto config = root / "roaming" / "ai.morvane.deradez";
  peers::AccountService service;
  service.accept_token("token-1");
  service.set_list("snippets", 4, R"([{"trigger":"bt","expansion":"blodtryck","label":""}])");

  auto clock = std::make_shared<LoopClock>();
  auto shell = std::make_shared<platform::sim::SimShell>();
  shell->set_roaming_app_data(root / "roaming");
  shell->set_temp_dir(root);
  auto credentials = std::make_shared<platform::sim::SimCredentialStore>();
  credentials->put(access_token("token-1"));
  Desktop d = testing::simulated_desktop(std::make_shared<framework::SimWindowHost>(), shell, clock);
  d.platform.env = std::make_shared<platform::sim::SimEnvironment>(
      std::map<std::string, std::string, std::less<>>{{"MORVANE_ACCOUNT_URL", service.base_url()}});
  d.platform.credentials = credentials;
  d.build_context = [](framework::AssetTable assets) {
    auto ctx = manifest::build_app_context(std::move(assets));
    // The update task wakes on the same clock: it must not leave this machine.
    ctx.config.updater.endpoints = {"http://127.0.0.1:9/update"};
    return ctx;
  };

  std::mutex mu;
  std::vector<std::string> statuses;
  int verdict = 10;
  std::thread driver;
  d.on_built = [&](const framework::AppHandle& app) {
    app.listen("auth://status", [&](const json::Value& payload) {
      std::lock_guard lock(mu);
      statuses.push_back(json::to_compact(payload));
    });
    driver = std::thread([&, app] {
      auto finish = [&](int code) {
        verdict = code;
        app.exit(code);
      };
      // At start: the settings pulled, then both lists fetched and the newer one cached.
      if (!eventually([&] { return service.count("GET", "/v1/sync/wordlist") == 1; })) return finish(1);
      if (service.count("GET", "/v1/sync/settings") != 1) return finish(2);
      if (!eventually([&] { return fs::read_file(config / "snippets.json").value_or("").find("blodtryck") != std::string::npos; })) {
        return finish(3);
      }
      if (service.count("GET", "/v1/session/check") != 0) return finish(4);

      // 300 s later the check finds the session revoked: signed out, the status sent.
      service.revoke("token-1");
      if (!eventually([&] { return clock->loop_sleeps.load() == 1; })) return finish(5);
      clock->advance(300s);
      if (!eventually([&] { return service.count("GET", "/v1/session/check") == 1; })) return finish(6);
      if (!eventually([&] { return !credentials->read("accessToken.ai.morvane.deradez").value_or(std::nullopt); })) {
        return finish(7);
      }
      if (!eventually([&] {
            std::lock_guard lock(mu);
            return !statuses.empty() && statuses.back() == R"({"loggedIn":false,"email":"","org":"","plan":""})";
          })) {
        return finish(8);
      }
      finish(0);
    });
  };
  int code = run(std::move(d));
  driver.join();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return code == verdict ? verdict : 20 + code;
}

TEST(ProgramDeathTest, SetupStartsTheSessionCheckLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit: the loop waits on the manual clock, whose timer holds the loop (and the application
  // it holds) until the clock fires; the leak check at exit would report it.
  EXPECT_EXIT(std::_Exit(run_program_signed_in()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvane::shell
