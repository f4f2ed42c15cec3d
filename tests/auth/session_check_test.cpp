// The session check loop against the account-service peer, its 300-second passes on the manual
// clock: revocation signs out and reports the status, everything else keeps the session and
// synchronises the lists.

#include <gmock/gmock.h>

#include <thread>

#include "auth/fixture.hpp"
#include "auth/sync.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "peers/account_service/account_service.hpp"

namespace morvane::auth::testing {
namespace {

// A manual clock that counts the loop's 300-second sleeps, so a test knows when a pass is over.
class LoopClock : public base::ManualClock {
 public:
  // Raised on the loop's side and read by the test thread, hence atomic.
  std::atomic<int> sleeps{0};

  // Polls in real time, at most 1000 times 10 ms or about ten seconds, and answers false instead
  // of hanging when the loop doesn't get there. The count runs from the start of the test, so n is
  // a total and not a number of further sleeps.
  bool wait_for_sleeps(int n) const {
    for (int i = 0; i < 1000; ++i) {
      if (sleeps.load() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 protected:
  // Tells the loop's sleep from other waits, such as a request's time-out, by length alone: it
  // counts when the deadline lies exactly session_check_interval ahead.
  void start_wait(base::SteadyTime deadline, asio::any_io_executor ex,
                  asio::any_completion_handler<void(boost::system::error_code)> handler) override {
    const bool loop_sleep = deadline - now() == session_check_interval;
    ManualClock::start_wait(deadline, std::move(ex), std::move(handler));
    // Counted after the base clock has taken the wait, so a test that sees the new number may
    // advance the clock at once.
    if (loop_sleep) ++sleeps;
  }
};

// Runs the loop on its own runtime against a local peer. A test signs in if it needs to, calls
// start(), then pass() for each further round; between those calls the loop is asleep, so
// requests, events and tokens can be compared without a race.
class SessionCheck : public AuthTest {
 protected:
  SessionCheck() {
    use_service(peer.base_url());
    peer.accept_token("token-1");
    peer.set_list("snippets", 1, R"([{"trigger":"a","expansion":"b","label":""}])");
  }
  // The loop works with the state, the sync client and the members below, so it is stopped while
  // they still exist. The runtime is shut down here because pulls, mu and events are declared
  // after it and would otherwise be destroyed before it.
  ~SessionCheck() override {
    if (loop) {
      loop->abort();
      // The loop ends at its sleep; wait for it before the clock goes.
      for (int i = 0; i < 500 && !loop->is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runtime.shutdown();
  }

  // Replaces both the state and the sync client, so it has to come before start(), which hands
  // them to the loop, and before sign_in(), which stores the token through the current state.
  void use_service(const std::string& base_url) {
    state = make_auth_state(base_url, config, AuthPlatform{store, protect, net}, account_request_timeout, clock);
    sync.emplace(make_sync_client(config, base_url, net, clock));
  }
  void sign_in() { ASSERT_TRUE(store_token(*state, access_token_key, "token-1")); }

  // Starts the loop; returns once its first pass (pull and sync) is done and it sleeps.
  void start() {
    SessionCheckContext context{
        .auth = *state,
        .sync = *sync,
        .clock = *clock,
        .emit =
            [this](std::string_view event, const json::Value& payload) {
              // The emitter is called from the runtime while the test thread may be reading, so
              // both sides take mu.
              std::lock_guard lock(mu);
              events.emplace_back(event, json::to_compact(payload));
            },
        .pull_settings = [this]() { return count_pull(); },
        .keep_alive = nullptr,
    };
    loop.emplace(runtime.spawn(session_check_loop(std::move(context)), "session_check_loop"));
    ASSERT_TRUE(clock->wait_for_sleeps(1));
  }
  Task<void> count_pull() {
    ++pulls;
    co_return;
  }

  // One pass: 300 seconds later, the check, then (unless revoked) the list sync, until the loop
  // sleeps again.
  void pass() {
    // The target is read before the clock moves. Read afterwards, it could already include the
    // sleep that ends this pass, and the wait would be for one more that nobody triggers.
    const int next = clock->sleeps.load() + 1;
    clock->advance(session_check_interval);
    ASSERT_TRUE(clock->wait_for_sleeps(next));
  }

  std::size_t count(std::string_view path) { return peer.count("GET", path); }
  // Returns a copy made under the lock, so the caller can compare it while the loop runs on.
  std::vector<std::pair<std::string, std::string>> emitted() {
    std::lock_guard lock(mu);
    return events;
  }

  peers::AccountService peer;
  std::shared_ptr<LoopClock> clock = std::make_shared<LoopClock>();
  std::optional<SyncClient> sync;
  base::Runtime runtime{1, 1};
  std::optional<base::TaskHandle> loop;
  std::atomic<int> pulls{0};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

// The settings hook runs even without a token; the check and the list sync are what a missing
// token suppresses.
TEST_F(SessionCheck, SignedOutForTheWholeRunNoPassSendsARequest) {
  start();
  EXPECT_EQ(pulls.load(), 1);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(emitted().empty());
}

TEST_F(SessionCheck, AnActiveSessionIsKeptAndTheListsAreSynchronisedAfterEveryPass) {
  sign_in();
  start();
  EXPECT_EQ(pulls.load(), 1);
  EXPECT_EQ(count("/v1/session/check"), 0u) << "the first pass syncs without a check";
  EXPECT_EQ(count("/v1/sync/snippets"), 1u);
  // Version 1 is the list the fixture gave the peer, now in the cache file.
  EXPECT_EQ(load_versioned_snippets(config, snippets_kind).version, 1u);

  pass();
  pass();
  // Two passes make two checks, while the lists were also synchronised once in start(): 1 + 2 = 3.
  EXPECT_EQ(count("/v1/session/check"), 2u);
  EXPECT_EQ(count("/v1/sync/snippets"), 3u);
  EXPECT_EQ(count("/v1/sync/wordlist"), 3u);
  EXPECT_EQ(pulls.load(), 1) << "the settings are pulled once per run";
  // A copy of the recorded requests, which keeps the iterator below valid.
  auto check = peer.requests();
  auto it = std::find_if(check.begin(), check.end(), [](const auto& r) { return r.path == "/v1/session/check"; });
  ASSERT_NE(it, check.end());
  EXPECT_EQ(it->header("Authorization"), "Bearer token-1");
  EXPECT_EQ(read_access_token(*state), "token-1");
  EXPECT_TRUE(emitted().empty());
}

TEST_F(SessionCheck, ARevokedSessionSignsOutAndReportsTheStatus) {
  sign_in();
  // A filled profile makes the empty strings in the event below meaningful: signing out clears the
  // profile along with the token.
  save_auth_cache(*state, ProfileCache{"a@example.org", "Clinic", "pro", ""});
  start();
  log::Capture capture;
  peer.revoke("token-1");
  pass();
  EXPECT_EQ(read_access_token(*state), std::nullopt);
  EXPECT_EQ(emitted(), (std::vector<std::pair<std::string, std::string>>{
                           {"auth://status", R"({"loggedIn":false,"email":"","org":"","plan":""})"}}));
  EXPECT_THAT(capture.texts("morvane_deradez_desktop"), ::testing::Contains("device session revoked remotely — logging out"));
  // The one request counted here dates from start().
  EXPECT_EQ(count("/v1/sync/snippets"), 1u) << "no list sync in the pass that signed out";

  // The loop goes on without a token: no further request.
  auto seen = peer.requests().size();
  pass();
  EXPECT_EQ(peer.requests().size(), seen);
}

// A 401 revokes whatever its body says, and so does a JSON object whose active member is the
// boolean false, whatever the status. Anything else, including "false" as text, 0 or the object
// wrapped in an array, keeps the session.
TEST_F(SessionCheck, OnlyARefusalOrAnInactiveAnswerCountsAsRevoked) {
  struct Case {
    std::string name;
    peers::Reply reply;
    bool revoked;
  };
  const std::vector<Case> cases = {
      {"401 without a body", {401, ""}, true},
      {"401 saying active", {401, R"({"active": true})"}, true},
      {"500 saying inactive", {500, R"({"active": false})"}, true},
      {"200 active", {200, R"({"active": true})"}, false},
      {"500 with a page", {500, "<html>down</html>", "text/html"}, false},
      {"active as text", {200, R"({"active": "false"})"}, false},
      {"active as a number", {200, R"({"active": 0})"}, false},
      {"no active member", {200, R"({"ok": false})"}, false},
      {"an array", {200, R"([{"active": false}])"}, false},
  };
  sign_in();
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A revoked case removes the token, and without one the next pass would send no check and
    // leave its scripted reply unused.
    sign_in();
    // Requests and events pile up over the cases, so each case is measured against the totals just
    // before its pass.
    auto synced = count("/v1/sync/snippets");
    auto events = emitted().size();
    peer.script_once("GET", "/v1/session/check", c.reply);
    pass();
    EXPECT_EQ(!read_access_token(*state), c.revoked);
    // A revoked case adds one event and no list sync, any other case no event and one sync.
    EXPECT_EQ(emitted().size(), events + (c.revoked ? 1 : 0));
    EXPECT_EQ(count("/v1/sync/snippets"), synced + (c.revoked ? 0 : 1));
  }
}

TEST_F(SessionCheck, AnUnreachableServiceKeepsTheSessionSilently) {
  use_service("http://127.0.0.1:9");
  sign_in();
  start();
  // Capturing starts after the first pass, so the silence asserted below is that of the two passes
  // with a failing check.
  log::Capture capture;
  pass();
  pass();
  EXPECT_EQ(read_access_token(*state), "token-1");
  EXPECT_TRUE(capture.texts("morvane_deradez_desktop").empty());
  EXPECT_TRUE(emitted().empty());
}

TEST_F(SessionCheck, ASlowCheckTimesOutOnTheClockAndCountsAsActive) {
  sign_in();
  start();
  // The answer would sign the session out if it were used, so a token that survives shows that the
  // time-out decided.
  peers::Reply slow{200, R"({"active": false})"};
  slow.delay = std::chrono::seconds(3);
  peer.script_once("GET", "/v1/session/check", slow);
  // The clock is moved directly because pass() would wait for the next sleep, which can't come
  // while the check is still held up.
  clock->advance(session_check_interval);
  // The check is out and its time-out armed: ten seconds of the clock end it, long before the
  // service's answer.
  for (int i = 0; i < 500 && count("/v1/session/check") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The time-out must be armed before the clock moves again; one armed later would count from the
  // advanced time and not be reached.
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(account_request_timeout);
  // The first sleep ended start(), the second ends this pass.
  ASSERT_TRUE(clock->wait_for_sleeps(2));
  EXPECT_EQ(read_access_token(*state), "token-1");
  EXPECT_TRUE(emitted().empty());
  EXPECT_EQ(count("/v1/sync/snippets"), 2u) << "a check that timed out is followed by the list sync";
}

}  // namespace
}  // namespace morvane::auth::testing

namespace morvane::auth::testing {
namespace {

// The check goes out with token-1, but token-2 is stored by the time the 401 arrives. The refusal
// belongs to the old session, so the new token stays and no status is sent.
TEST_F(SessionCheck, ASignInDuringTheCheckIsNotUndoneByTheOldSessionsRevocation) {
  sign_in();
  start();
  peer.accept_token("token-2");
  // The new sign-in lands while the service is answering about the old session.
  peer.route("GET", "/v1/session/check", [this](const peers::RecordedRequest&) {
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a lambda that returns a
    // value.
    EXPECT_TRUE(store_token(*state, access_token_key, "token-2"));
    return peers::Reply{401, ""};
  });
  pass();
  EXPECT_EQ(read_access_token(*state), "token-2");
  EXPECT_TRUE(emitted().empty());
  // The list sync follows the check, so the last request shows which token was read after it.
  auto last = peer.requests().back();
  EXPECT_EQ(last.header("Authorization"), "Bearer token-2") << "the lists are synchronised for the new session";
}

}  // namespace
}  // namespace morvane::auth::testing
