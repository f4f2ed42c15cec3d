/*
 * Checks how the account state is set up and reported: the choice of the service's base URL, the
 * reading and writing of the cached profile, and the status sent to the user interface. The first
 * two tests are tables run against plain functions. The others use the shared fixture, where
 * build_state() loads the profile from auth.json in the config folder, so rebuilding the state
 * stands for a restart. The status joins two independent sources, the stored access token and the
 * cached profile.
 */
#include "auth/fixture.hpp"
#include "base/log.hpp"
#include "platform/sim/env.hpp"

namespace morvane::auth::testing {
namespace {

TEST(AccountBaseUrl, OverrideRule) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
    // Tells a silent fallback from a reported one, since both give the built-in URL.
    bool warns;
  };
  const std::string builtin = "https://api.morvane.ai";
  const std::vector<Case> cases = {
      {std::nullopt, builtin, false},
      {"", builtin, false},
      {" \t\u00a0", builtin, false},
      {"https://accounts.example.org", "https://accounts.example.org", false},
      {"HTTPS://accounts.example.org/base/", "HTTPS://accounts.example.org/base/", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", false},
      {"http://localhost:3000", "http://localhost:3000", false},
      {"http://[::1]:3000", "http://[::1]:3000", false},
      {"http://user@127.0.0.1:1", "http://user@127.0.0.1:1", false},
      {"http://accounts.example.org", builtin, true},
      {"http://127.0.0.1.example.org", builtin, true},
      {"http://127.0.0.1@example.org", builtin, true},
      {"ftp://127.0.0.1", builtin, true},
      {"http://127.0.0.1:0", builtin, true},
      // Used as given, the blank kept; what is judged is the URL around it.
      {"https://accounts.example.org ", "https://accounts.example.org ", false},
      {"http://127.0.0.1:8080\t", "http://127.0.0.1:8080\t", false},
      {"http://accounts.example.org ", builtin, true},
      {"accounts.example.org", builtin, true},
      {std::string("\xff\xfe"), builtin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // A new capture for each case, so a warning can't carry over to the next one.
    log::Capture capture;
    EXPECT_EQ(choose_account_base_url(c.value), c.expected);
    auto warnings = capture.texts("morvane_deradez_desktop::auth");
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0],
                "ignoring MORVANE_ACCOUNT_URL: only https, or plain http to a loopback host, is allowed; using "
                "https://api.morvane.ai");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
  // The same rule reached through the environment, which starts without the variable.
  platform::sim::SimEnvironment env;
  EXPECT_EQ(account_base_url(env), builtin);
  env.set("MORVANE_ACCOUNT_URL", "http://127.0.0.1:7000");
  EXPECT_EQ(account_base_url(env), "http://127.0.0.1:7000");
  env.set("MORVANE_ACCOUNT_URL", "http://accounts.example.org");
  EXPECT_EQ(account_base_url(env), builtin);
}

// Members may come in any order, missing ones read as empty and unknown ones are skipped, even
// when repeated. A known member that is null, of another type or given twice makes the whole text
// unreadable.
TEST(ProfileCacheFile, Reading) {
  struct Case {
    const char* text;
    // Without a value, the text must be refused.
    std::optional<ProfileCache> expected;
  };
  const std::vector<Case> cases = {
      {R"({"email":"e","org":"o","plan":"p","endpoint":"wss://g"})", ProfileCache{"e", "o", "p", "wss://g"}},
      {R"({"endpoint":"x","plan":"p","org":"o","email":"e"})", ProfileCache{"e", "o", "p", "x"}},
      {R"({"email":"e","org":"o"})", ProfileCache{"e", "o", "", ""}},
      {R"({"email":"e","extra":{"a":1},"extra":2})", ProfileCache{"e", "", "", ""}},
      {"{}", ProfileCache{}},
      {R"({"email":null})", std::nullopt},
      {R"({"plan":1})", std::nullopt},
      {R"({"org":"a","org":"b"})", std::nullopt},
      {R"(["e"])", std::nullopt},
      {R"({"email":"e")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_profile_cache(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

using AuthStateTest = AuthTest;

TEST_F(AuthStateTest, CacheIsReadAtStartAndSavedPretty) {
  write(config / "auth.json", R"({"org":"Clinic","email":"a@b","unknown":true})");
  build_state("http://127.0.0.1:9");
  EXPECT_EQ(state->profile_cache.get(), (ProfileCache{"a@b", "Clinic", "", ""}));

  save_auth_cache(*state, ProfileCache{"new@b", "Org \"1\"", "", "wss://gw"});
  // The saved form has a fixed member order, writes empty members too and ends without a line
  // break.
  EXPECT_EQ(read(state->auth_cache_path),
            "{\n  \"email\": \"new@b\",\n  \"org\": \"Org \\\"1\\\"\",\n  \"plan\": \"\",\n  \"endpoint\": \"wss://gw\"\n}");
  // Building the state again shows that the values come from the file and not from memory.
  build_state("http://127.0.0.1:9");
  EXPECT_EQ(state->profile_cache.get(), (ProfileCache{"new@b", "Org \"1\"", "", "wss://gw"}));

  // A repeated member makes the file unreadable, and the state then starts with an empty profile
  // instead of failing.
  write(config / "auth.json", R"({"email":"a","email":"b"})");
  build_state("http://127.0.0.1:9");
  EXPECT_EQ(state->profile_cache.get(), ProfileCache{});
}

TEST_F(AuthStateTest, CacheSaveFailureKeepsTheMemoryCopy) {
  // With a plain file where a folder is needed, nothing can be created beneath it, so the save
  // fails on the path itself and needs no change of permissions.
  write(dir / "blocked", "a file where the folder should be");
  // Built by hand because both file paths have to lie below the blocked one.
  state = std::make_unique<AuthState>("http://127.0.0.1:9", dir / "blocked" / "auth.json", dir / "blocked" / "tokens.json",
                                      HttpClient(net, account_request_timeout), ProfileCache{}, store, protect);
  log::Capture capture;
  save_auth_cache(*state, ProfileCache{"e", "o", "p", ""});
  auto warnings = capture.texts();
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start is compared, as the rest is the error's own text.
  EXPECT_TRUE(warnings[0].starts_with("failed writing auth cache: ")) << warnings[0];
  // The new profile is in memory although the write failed; loggedIn is false because no token was
  // stored.
  EXPECT_EQ(auth_status(*state), (AuthStatus{false, "e", "o", "p"}));
}

TEST_F(AuthStateTest, StatusPayload) {
  // Reads the state anew at each call, so every comparison sees the changes made just before it.
  auto compact = [&] { return json::to_compact(write_auth_status(auth_status(*state))); };
  EXPECT_EQ(compact(), R"({"loggedIn":false,"email":"","org":"","plan":""})");

  ASSERT_TRUE(store_token(*state, "accessToken", "t"));
  EXPECT_EQ(compact(), R"({"loggedIn":true,"email":"","org":"","plan":""})");

  save_auth_cache(*state, ProfileCache{"e@x", "Org", "pro", "wss://not-in-status"});
  clear_tokens(*state);
  // Set again after the tokens are cleared, so that a full profile meets a missing token: loggedIn
  // follows the token alone, and the endpoint stays out of the payload.
  state->profile_cache.set(ProfileCache{"e@x", "Org", "pro", "wss://not-in-status"});
  EXPECT_EQ(compact(), R"({"loggedIn":false,"email":"e@x","org":"Org","plan":"pro"})");
}

TEST_F(AuthStateTest, EmitSendsTheStatusAndSwallowsFailures) {
  ASSERT_TRUE(store_token(*state, "accessToken", "t"));
  std::vector<std::pair<std::string, std::string>> sent;
  emit_auth_status(*state, [&](std::string_view event, const json::Value& payload) {
    // The event name arrives as a view, so a string of its own is kept.
    sent.emplace_back(std::string(event), json::to_compact(payload));
  });
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"auth://status", R"({"loggedIn":true,"email":"","org":"","plan":""})"}}));

  log::Capture capture;
  // An emitter that throws and, below, one that is empty must both let the call return normally
  // and leave no log record.
  emit_auth_status(*state, [](std::string_view, const json::Value&) { throw std::runtime_error("no web view"); });
  emit_auth_status(*state, nullptr);
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace morvane::auth::testing
