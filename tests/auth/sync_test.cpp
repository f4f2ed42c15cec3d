// The synchronised lists: the one document form, the cache files, the requests against the
// account-service peer, the list operations, the list synchronisation, and a sync failed at each
// of its steps in turn.

#include <gmock/gmock.h>

#include <boost/asio/executor_work_guard.hpp>

#include <future>
#include <thread>

#include "auth/fixture.hpp"
#include "auth/sync.hpp"
#include "base/log.hpp"
#include "peers/account_service/account_service.hpp"

namespace morvane::auth::testing {
namespace {

using ::testing::HasSubstr;

std::vector<Snippet> snippets(std::initializer_list<std::string_view> triggers) {
  std::vector<Snippet> out;
  for (auto t : triggers) out.push_back({std::string(t), "expanded " + std::string(t), ""});
  return out;
}

// The compact data array the peer stores for a snippet list.
std::string data_of(const std::vector<Snippet>& items) { return json::to_compact(snippets_to_value(items)); }

class SyncTest : public AuthTest {
 protected:
  SyncTest() {
    build_state(peer.base_url());
    sync.emplace(make_sync_client(config, peer.base_url(), net, clock));
    peer.accept_token("token-1");
  }

  void sign_in() { ASSERT_TRUE(store_token(*state, access_token_key, "token-1")); }

  Versioned<Snippet> cached_snippets() { return load_versioned_snippets(config, snippets_kind); }
  Versioned<WordlistEntry> cached_wordlist() { return load_versioned_wordlist(config, wordlist_kind); }
  std::optional<std::string> cache_text(std::string_view kind) { return read(store_file_name(config, kind)); }
  void plant_cache(const Versioned<Snippet>& doc) { write_snippets_cache(config, snippets_kind, doc); }

  std::size_t sync_requests() {
    std::size_t n = 0;
    for (const auto& r : peer.requests()) n += r.path.starts_with("/v1/sync/");
    return n;
  }

  peers::AccountService peer;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::optional<SyncClient> sync;
};

// ---- the document form --------------------------------------------------------------------

TEST(SyncDocument, ReadForm) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::pair<std::uint64_t, std::size_t>> read;  // version, items; nullopt: unreadable
  };
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  const std::vector<Case> cases = {
      {"empty object", "{}", std::pair{0ull, 0ul}},
      {"empty array", "[]", std::pair{0ull, 0ul}},
      {"version only", R"({"version": 7})", std::pair{7ull, 0ul}},
      {"array with version only", "[4]", std::pair{4ull, 0ul}},
      {"array form", R"([3, [{"trigger": "a", "expansion": "b"}]])", std::pair{3ull, 1ul}},
      {"list under items", R"({"version": 2, "items": [["a", "b"]]})", std::pair{2ull, 1ul}},
      {"unknown keys skipped", R"({"x": {"y": null}, "data": [{"trigger": "a", "expansion": "b", "z": 1}]})",
       std::pair{0ull, 1ul}},
      {"largest version", R"({"version": 18446744073709551615})", std::pair{18446744073709551615ull, 0ul}},
      {"white space after", "{\"version\": 1}\n \t\r\n", std::pair{1ull, 0ul}},
      {"data and items", R"({"data": [], "items": []})", std::nullopt},
      {"version twice", R"({"version": 1, "version": 2})", std::nullopt},
      {"version as real", R"({"version": 1.0})", std::nullopt},
      {"negative version", R"({"version": -1})", std::nullopt},
      {"version beyond 64 bits", R"({"version": 18446744073709551616})", std::nullopt},
      {"version as text", R"({"version": "1"})", std::nullopt},
      {"null version", R"({"version": null})", std::nullopt},
      {"three-item array", "[1, [], 2]", std::nullopt},
      {"list is null", R"({"data": null})", std::nullopt},
      {"a number", "5", std::nullopt},
      {"null document", "null", std::nullopt},
      {"text after", R"({"version": 1} x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"not UTF-8", "{\"data\": [[\"\xFF\", \"b\"]]}", std::nullopt},
      {"truncated", R"({"version": 1, "data": [{"trigger": "a")", std::nullopt},
      {"nested 127 deep", R"({"x": )" + deep.substr(1, deep.size() - 2) + "}", std::pair{0ull, 0ul}},
      {"nested 128 deep", R"({"x": )" + too_deep.substr(1, too_deep.size() - 2) + "}", std::nullopt},
      {"snippet label null", R"({"data": [{"trigger": "a", "expansion": "b", "label": null}]})", std::nullopt},
      {"snippet without expansion", R"({"data": [{"trigger": "a"}]})", std::nullopt},
      {"snippet trigger twice", R"({"data": [{"trigger": "a", "trigger": "c", "expansion": "b"}]})", std::nullopt},
      {"snippet of one item", R"({"data": [["a"]]})", std::nullopt},
      {"snippet of four items", R"({"data": [["a", "b", "c", "d"]]})", std::nullopt},
      {"snippet of a number", R"({"data": [7]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_versioned_snippets(c.text);
    ASSERT_EQ(doc.has_value(), c.read.has_value()) << (doc ? "read" : doc.error().full());
    if (doc) {
      EXPECT_EQ(doc->version, c.read->first);
      EXPECT_EQ(doc->items.size(), c.read->second);
    }
  }
}

TEST(SyncDocument, ElementsReadWithTheirDefaults) {
  auto s = parse_versioned_snippets(R"({"data": [{"trigger": "a", "expansion": "b"}, ["c", "d", "e"]]})");
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(s->items, (std::vector<Snippet>{{"a", "b", ""}, {"c", "d", "e"}}));

  auto w = parse_versioned_wordlist(R"({"data": [{"term": "a"}, {"term": "b", "weight": 3}, ["c"], ["d", 0.5]]})");
  ASSERT_TRUE(w) << w.error().full();
  EXPECT_EQ(w->items, (std::vector<WordlistEntry>{{"a", 1.0}, {"b", 3.0}, {"c", 1.0}, {"d", 0.5}}));

  for (std::string_view bad : {R"({"data": [{"term": "a", "weight": null}]})", R"({"data": [{"weight": 2}]})",
                               R"({"data": [["a", "2"]]})", R"({"data": [[]]})", R"({"data": [["a", 1, 2]]})",
                               R"({"data": [{"term": "a", "weight": 1e400}]})"}) {
    EXPECT_FALSE(parse_versioned_wordlist(bad)) << bad;
  }

  auto settings = parse_versioned_settings(R"({"version": 2, "data": [{"b": 1, "a": [true]}, 5, null]})");
  ASSERT_TRUE(settings) << settings.error().full();
  EXPECT_EQ(settings->items.size(), 3u);
}

TEST(SyncDocument, WrittenForm) {
  Versioned<Snippet> s{3, {{"a\"b", "åäö\n", ""}}};
  EXPECT_EQ(versioned_to_json(s, false), R"({"version":3,"data":[{"trigger":"a\"b","expansion":"åäö\n","label":""}]})");
  EXPECT_EQ(versioned_to_json(s, true),
            "{\n  \"version\": 3,\n  \"data\": [\n    {\n      \"trigger\": \"a\\\"b\",\n      \"expansion\": "
            "\"åäö\\n\",\n      \"label\": \"\"\n    }\n  ]\n}");

  Versioned<WordlistEntry> w{1, {{"a", 1.0}, {"b", 0.1}, {"c", 3.0}}};
  EXPECT_EQ(versioned_to_json(w, false),
            R"({"version":1,"data":[{"term":"a","weight":1.0},{"term":"b","weight":0.1},{"term":"c","weight":3.0}]})");
  EXPECT_EQ(versioned_to_json(Versioned<WordlistEntry>{}, true), "{\n  \"version\": 0,\n  \"data\": []\n}");

  auto element = json::parse(R"({"z": 1, "a": {"y": [], "b": {}}})");
  ASSERT_TRUE(element);
  EXPECT_EQ(versioned_to_json(Versioned<json::Value>{9, {*element}}, false),
            R"({"version":9,"data":[{"a":{"b":{},"y":[]},"z":1}]})");

  // What is written reads back as it was, unknown keys gone.
  auto back = parse_versioned_snippets(versioned_to_json(s, true));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// ---- cache files --------------------------------------------------------------------------

TEST_F(SyncTest, CacheFilesAreReadWithoutBeingTouchedAndReplacedWhole) {
  EXPECT_EQ(cached_snippets(), Versioned<Snippet>{});
  EXPECT_FALSE(std::filesystem::exists(config)) << "reading creates nothing";

  EXPECT_EQ(store_file_name(config, "settings"), config / "settings-sync.json");
  EXPECT_EQ(store_file_name(config, "snippets"), config / "snippets.json");

  // Written under "data" after being read from "items"; the folder is created on the way.
  write(config / "wordlist.json", R"({"items": [{"term": "x", "extra": 1}], "version": 4, "other": true})");
  auto read_back = cached_wordlist();
  EXPECT_EQ(read_back.version, 4u);
  write_wordlist_cache(config, wordlist_kind, read_back);
  EXPECT_EQ(cache_text(wordlist_kind),
            "{\n  \"version\": 4,\n  \"data\": [\n    {\n      \"term\": \"x\",\n      \"weight\": 1.0\n    }\n  ]\n}");

  std::filesystem::remove_all(config);
  write_snippets_cache(config, snippets_kind, {1, snippets({"a"})});
  EXPECT_EQ(cached_snippets().version, 1u);

  // A damaged file reads as empty and stays as it is until a write replaces it.
  for (std::string_view damaged : {"{\"version\": 2, \"data\": [", "[\"not\", \"a\", \"list\"]",
                                   "{\"version\": 2, \"version\": 3}", ""}) {
    write(config / "snippets.json", damaged);
    EXPECT_EQ(cached_snippets(), Versioned<Snippet>{}) << damaged;
    EXPECT_EQ(cache_text(snippets_kind), std::string(damaged));
  }
}

TEST_F(SyncTest, AFailedCacheWriteWarnsWithTheKindAndKeepsTheOldFile) {
  log::Capture capture;
  // The settings cache cannot be replaced: a folder stands in its place.
  std::filesystem::create_directories(config / "settings-sync.json" / "x");
  write_settings_cache(config, settings_kind, {1, {json::Value::object()}});
  auto warnings = capture.texts(sync_log_target);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("failed writing settings cache: "));

  // A file that exists keeps its content when the folder refuses the temporary file.
  write_snippets_cache(config, snippets_kind, {5, snippets({"kept"})});
  auto before = cache_text(snippets_kind);
  std::filesystem::path blocked = dir / "blocked";
  write(blocked, "a file, not a folder");
  write_snippets_cache(blocked, snippets_kind, {6, snippets({"lost"})});
  EXPECT_EQ(capture.texts(sync_log_target).size(), 2u);
  EXPECT_EQ(cache_text(snippets_kind), before);
}

// ---- requests -----------------------------------------------------------------------------

TEST_F(SyncTest, FetchTakesOnlyAReadableSuccessfulAnswer) {
  struct Case {
    std::string name;
    peers::Reply reply;
    std::optional<std::uint64_t> version;
  };
  const std::vector<Case> cases = {
      {"200", {200, R"({"version": 3, "data": []})"}, 3},
      {"201 is a success too", {201, R"([5, []])"}, 5},
      {"304", {304, ""}, std::nullopt},
      {"404", {404, R"({"version": 3, "data": []})"}, std::nullopt},
      {"500", {500, R"({"version": 3, "data": []})"}, std::nullopt},
      {"null body", {200, "null"}, std::nullopt},
      {"not JSON", {200, "<html>"}, std::nullopt},
      {"wrong element type", {200, R"({"version": 3, "data": [{"trigger": 1, "expansion": "b"}]})"}, std::nullopt},
      {"negative version", {200, R"({"version": -3, "data": []})"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.script_once("GET", "/v1/sync/snippets", c.reply);
    auto got = run(fetch_sync_snippets(*sync, snippets_kind, "token-1"));
    ASSERT_EQ(got.has_value(), c.version.has_value());
    if (got) {
      EXPECT_EQ(got->version, *c.version);
    }
  }
  auto seen = peer.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("Authorization"), "Bearer token-1");
  EXPECT_TRUE(seen.body.empty());

  // The base URL is used as it stands: no slash is added or removed.
  SyncClient slashed = make_sync_client(config, peer.base_url() + "/", net, clock);
  (void)run(fetch_sync_snippets(slashed, snippets_kind, "token-1"));
  EXPECT_EQ(peer.requests().back().path, "//v1/sync/snippets");
  EXPECT_FALSE(std::filesystem::exists(config)) << "a fetch writes no cache";
}

TEST_F(SyncTest, AnUploadKeepsItsDocumentUnlessAConflictBringsTheServiceCopy) {
  const Versioned<Snippet> mine{4, snippets({"mine"})};
  for (int status : {200, 500}) {
    peer.script_once("PUT", "/v1/sync/snippets", {status, R"({"version": 9, "data": []})"});
    EXPECT_EQ(run(put_sync_snippets(*sync, snippets_kind, "token-1", mine)), mine) << status;
  }
  EXPECT_FALSE(cache_text(snippets_kind)) << "only a conflict writes the cache";
  auto sent = peer.requests().back();
  EXPECT_EQ(sent.body, versioned_to_json(mine, false));
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer token-1");

  // A conflict with an unreadable body changes nothing.
  peer.script_once("PUT", "/v1/sync/snippets", {409, ""});
  EXPECT_EQ(run(put_sync_snippets(*sync, snippets_kind, "token-1", mine)), mine);
  EXPECT_FALSE(cache_text(snippets_kind));

  // A readable conflict copy is taken whatever its version, lower included.
  peer.script_once("PUT", "/v1/sync/snippets", {409, versioned_to_json(Versioned<Snippet>{2, snippets({"theirs"})}, false)});
  auto kept = run(put_sync_snippets(*sync, snippets_kind, "token-1", mine));
  EXPECT_EQ(kept, (Versioned<Snippet>{2, snippets({"theirs"})}));
  EXPECT_EQ(cached_snippets(), kept);
}

TEST_F(SyncTest, ARequestLongerThanThreeSecondsOnTheClockIsATransportFailure) {
  peer.set_list("snippets", 3, data_of(snippets({"a"})));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  // Slow, but inside the time-out: the answer counts.
  peers::Reply slow{200, R"({"version": 3, "data": []})"};
  slow.delay = std::chrono::milliseconds(300);
  peer.script_once("GET", "/v1/sync/snippets", slow);
  auto in_time = asio::co_spawn(io, fetch_sync_snippets(*sync, snippets_kind, "token-1"), asio::use_future);
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(in_time.get().has_value());

  // The answer or its body comes after three seconds of the clock: no result, the document
  // given kept, the cache untouched.
  for (bool in_body : {false, true}) {
    peers::Reply late{409, R"({"version": 8, "data": []})"};
    (in_body ? late.body_stall : late.delay) = std::chrono::seconds(2);
    peer.script_once("PUT", "/v1/sync/snippets", late);
    auto put = asio::co_spawn(io, put_sync_snippets(*sync, snippets_kind, "token-1", {4, snippets({"mine"})}),
                              asio::use_future);
    ASSERT_TRUE(clock->wait_for_pending(1));
    clock->advance(std::chrono::seconds(3));
    EXPECT_EQ(put.get(), (Versioned<Snippet>{4, snippets({"mine"})})) << in_body;
    EXPECT_FALSE(cache_text(snippets_kind));
  }
  work.reset();
  runner.join();
}

// ---- the list operations ------------------------------------------------------------------

TEST_F(SyncTest, SignedOutTheListsLiveInTheCacheAlone) {
  EXPECT_TRUE(run(get_snippets(*state, *sync)).empty());
  EXPECT_EQ(run(put_snippets(*state, *sync, snippets({"a"}))), snippets({"a"}));
  EXPECT_EQ(cached_snippets(), (Versioned<Snippet>{1, snippets({"a"})}));
  EXPECT_EQ(run(put_snippets(*state, *sync, snippets({"a", "b"}))), snippets({"a", "b"}));
  EXPECT_EQ(cached_snippets().version, 2u);
  EXPECT_EQ(run(get_snippets(*state, *sync)), snippets({"a", "b"}));
  run(sync_lists(std::nullopt, *sync));
  EXPECT_EQ(sync_requests(), 0u);

  // The largest version stays the largest: wrapping to 0 would lose every later comparison.
  plant_cache({std::numeric_limits<std::uint64_t>::max(), {}});
  (void)run(put_snippets(*state, *sync, snippets({"c"})));
  EXPECT_EQ(cached_snippets(), (Versioned<Snippet>{std::numeric_limits<std::uint64_t>::max(), snippets({"c"})}));
}

TEST_F(SyncTest, SignedInTheHigherVersionWins) {
  sign_in();
  // A local edit uploads under the next version.
  plant_cache({3, snippets({"old"})});
  EXPECT_EQ(run(put_snippets(*state, *sync, snippets({"new"}))), snippets({"new"}));
  ASSERT_TRUE(peer.list("snippets"));
  EXPECT_EQ(peer.list("snippets")->version, 4u);
  EXPECT_EQ(peer.list("snippets")->data, data_of(snippets({"new"})));

  // Another device moved on: a read takes its copy into the cache.
  peer.set_list("snippets", 6, data_of(snippets({"other device"})));
  EXPECT_EQ(run(get_snippets(*state, *sync)), snippets({"other device"}));
  EXPECT_EQ(cached_snippets().version, 6u);

  // An older service copy is answered with the local one, and a read uploads nothing.
  plant_cache({9, snippets({"local"})});
  auto puts = peer.count("PUT", "/v1/sync/snippets");
  EXPECT_EQ(run(get_snippets(*state, *sync)), snippets({"local"}));
  EXPECT_EQ(peer.count("PUT", "/v1/sync/snippets"), puts);

  // A write that conflicts answers the service's list, which the cache now holds.
  peer.set_list("snippets", 20, data_of(snippets({"winner"})));
  EXPECT_EQ(run(put_snippets(*state, *sync, snippets({"loser"}))), snippets({"winner"}));
  EXPECT_EQ(cached_snippets(), (Versioned<Snippet>{20, snippets({"winner"})}));

  // The service unreachable: the local list is answered, the write stays in the cache.
  SyncClient offline = make_sync_client(config, "http://127.0.0.1:9", net, clock);
  EXPECT_EQ(run(put_snippets(*state, offline, snippets({"offline"}))), snippets({"offline"}));
  EXPECT_EQ(run(get_snippets(*state, offline)), snippets({"offline"}));
  EXPECT_EQ(cached_snippets().version, 21u);
}

TEST_F(SyncTest, TheWordListFollowsTheSameRules) {
  sign_in();
  std::vector<WordlistEntry> entries{{"ibuprofen", 2.5}, {"paracetamol", 1.0}};
  EXPECT_EQ(run(put_wordlist(*state, *sync, entries)), entries);
  ASSERT_TRUE(peer.list("wordlist"));
  EXPECT_EQ(peer.list("wordlist")->version, 1u);
  EXPECT_EQ(peer.list("wordlist")->data, R"([{"term":"ibuprofen","weight":2.5},{"term":"paracetamol","weight":1.0}])");
  peer.set_list("wordlist", 2, R"([["omeprazol"]])");
  EXPECT_EQ(run(get_wordlist(*state, *sync)), (std::vector<WordlistEntry>{{"omeprazol", 1.0}}));
  EXPECT_EQ(cached_wordlist().version, 2u);
}

TEST_F(SyncTest, ConcurrentWritesOfOneListGetVersionsOfTheirOwn) {
  sign_in();
  constexpr int writes = 12;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { io.run(); });
  std::vector<std::future<std::vector<Snippet>>> answers;
  for (int i = 0; i < writes; ++i) {
    answers.push_back(asio::co_spawn(io, put_snippets(*state, *sync, snippets({std::to_string(i)})), asio::use_future));
  }
  // Each write went up on a version of its own, in turn, so none met a conflict: every one is
  // answered with its own list.
  for (int i = 0; i < writes; ++i) EXPECT_EQ(answers[i].get(), snippets({std::to_string(i)})) << i;
  work.reset();
  for (auto& r : runners) r.join();
  ASSERT_TRUE(peer.list("snippets"));
  EXPECT_EQ(peer.list("snippets")->version, std::uint64_t{writes});
  EXPECT_EQ(cached_snippets().version, std::uint64_t{writes});
  EXPECT_EQ(data_of(cached_snippets().items), peer.list("snippets")->data);
}

// ---- list synchronisation -----------------------------------------------------------------

TEST_F(SyncTest, SyncListsBringsCachesAndServiceInLine) {
  sign_in();
  // First sync fills the caches.
  peer.set_list("snippets", 2, data_of(snippets({"s"})));
  peer.set_list("wordlist", 5, R"([{"term":"w","weight":2.0}])");
  run(sync_lists(std::string("token-1"), *sync));
  EXPECT_EQ(cached_snippets(), (Versioned<Snippet>{2, snippets({"s"})}));
  EXPECT_EQ(cached_wordlist(), (Versioned<WordlistEntry>{5, {{"w", 2.0}}}));
  EXPECT_EQ(peer.count("PUT", "/v1/sync/snippets") + peer.count("PUT", "/v1/sync/wordlist"), 0u);

  // In line: nothing is written or uploaded.
  auto before = cache_text(snippets_kind);
  run(sync_lists(std::string("token-1"), *sync));
  EXPECT_EQ(cache_text(snippets_kind), before);
  EXPECT_EQ(peer.count("PUT", "/v1/sync/snippets"), 0u);

  // A newer local copy with items is uploaded with its version unchanged.
  plant_cache({7, snippets({"edited offline"})});
  run(sync_lists(std::string("token-1"), *sync));
  EXPECT_EQ(peer.list("snippets")->version, 7u);
  EXPECT_EQ(peer.list("snippets")->data, data_of(snippets({"edited offline"})));

  // A newer local copy without items is not: a stale cache must not wipe the service's list.
  plant_cache({9, {}});
  run(sync_lists(std::string("token-1"), *sync));
  EXPECT_EQ(peer.list("snippets")->version, 7u);
  EXPECT_EQ(cached_snippets(), (Versioned<Snippet>{9, {}}));

  // An empty list with a higher version from the service is a list cleared elsewhere: taken.
  peer.set_list("snippets", 12, "[]");
  run(sync_lists(std::string("token-1"), *sync));
  EXPECT_EQ(cached_snippets(), (Versioned<Snippet>{12, {}}));

  // Equal versions with other contents: the service's copy settles it.
  plant_cache({12, snippets({"never uploaded"})});
  run(sync_lists(std::string("token-1"), *sync));
  EXPECT_EQ(cached_snippets(), (Versioned<Snippet>{12, {}}));
  EXPECT_EQ(peer.list("snippets")->version, 12u);
}

TEST_F(SyncTest, BadServiceAnswersLeaveTheCachesAsTheyWere) {
  sign_in();
  plant_cache({3, snippets({"mine"})});
  write_wordlist_cache(config, wordlist_kind, {2, {{"term", 1.0}}});
  const auto snippets_before = cache_text(snippets_kind);
  const auto wordlist_before = cache_text(wordlist_kind);
  std::string many = "[";
  for (int i = 0; i < 30'000; ++i) many += fmt::format(R"({}{{"trigger":"t{}","expansion":"{}"}})", i ? "," : "", i, std::string(40, 'x'));
  many += "]";
  const std::vector<std::string> answers = {
      "not json",
      R"({"version": 99, "data": {"trigger": "a"}})",
      R"({"version": 99, "data": [{"trigger": "a", "expansion": null}]})",
      R"({"version": -99, "data": []})",
      R"({"version": 1e30, "data": []})",
      R"({"version": 99999999999999999999999, "data": []})",
      R"({"version": 99, "data": [], "data": []})",
      // Many megabytes, but readable: taken as any newer list would be.
      fmt::format(R"({{"version": 50, "data": {}}})", many),
  };
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    SCOPED_TRACE(answers[i]);
    peer.script_once("GET", "/v1/sync/snippets", {200, answers[i]});
    peer.script_once("GET", "/v1/sync/wordlist", {200, answers[i]});
    run(sync_lists(std::string("token-1"), *sync));
    EXPECT_EQ(cache_text(snippets_kind), snippets_before);
    EXPECT_EQ(cache_text(wordlist_kind), wordlist_before);
    EXPECT_EQ(peer.count("PUT", "/v1/sync/snippets"), 0u);
  }
  peer.script_once("GET", "/v1/sync/snippets", {200, answers.back()});
  run(sync_lists(std::string("token-1"), *sync));
  auto big = cached_snippets();
  EXPECT_EQ(big.version, 50u);
  EXPECT_EQ(big.items.size(), 30'000u);
}

// Every step of a sync that can fail, failed in turn: a request refused, answered with garbage,
// answered too late, or a cache file that cannot be replaced. Afterwards each cache holds a whole
// document that one of the sides had, and a sync without failures brings both sides together.
TEST_F(SyncTest, ASyncFailedAtAnyStepLeavesConsistentCaches) {
  sign_in();
  struct Step {
    std::string name;
    std::function<void()> fail;
  };
  auto blocked_cache = [this](std::string_view kind) {
    return [this, kind] {
      std::filesystem::remove(store_file_name(config, kind));
      std::filesystem::create_directories(store_file_name(config, kind) / "blocked");
    };
  };
  // The snippets come down and the word list goes up, so every kind of step is on the road.
  const std::vector<Step> steps = {
      {"snippets fetch refused", [this] { peer.script_once("GET", "/v1/sync/snippets", {503, "busy"}); }},
      {"snippets fetch unreadable", [this] { peer.script_once("GET", "/v1/sync/snippets", {200, "{\"version\": "}); }},
      {"snippets cache unwritable", blocked_cache(snippets_kind)},
      {"wordlist fetch refused", [this] { peer.script_once("GET", "/v1/sync/wordlist", {401, ""}); }},
      {"wordlist fetch unreadable", [this] { peer.script_once("GET", "/v1/sync/wordlist", {200, "[1, 2, 3]"}); }},
      {"wordlist upload refused", [this] { peer.script_once("PUT", "/v1/sync/wordlist", {500, ""}); }},
      {"wordlist upload conflict unreadable", [this] { peer.script_once("PUT", "/v1/sync/wordlist", {409, "<html>"}); }},
      {"wordlist cache unwritable", blocked_cache(wordlist_kind)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    std::filesystem::remove_all(config);
    // The service is newer for the snippets, the device for the word list: one sync downloads
    // one list and uploads the other.
    peer.set_list("snippets", 5, data_of(snippets({"service"})));
    peer.set_list("wordlist", 1, R"([{"term":"service","weight":1.0}])");
    plant_cache({3, snippets({"device"})});
    write_wordlist_cache(config, wordlist_kind, {4, {{"device", 2.0}}});
    const Versioned<Snippet> snippet_sides[] = {{5, snippets({"service"})}, {3, snippets({"device"})}};
    const Versioned<WordlistEntry> word_sides[] = {{1, {{"service", 1.0}}}, {4, {{"device", 2.0}}}};

    step.fail();
    run(sync_lists(std::string("token-1"), *sync));

    auto s = cached_snippets();
    auto w = cached_wordlist();
    if (std::filesystem::is_regular_file(store_file_name(config, snippets_kind))) {
      EXPECT_TRUE(s == snippet_sides[0] || s == snippet_sides[1]);
    }
    if (std::filesystem::is_regular_file(store_file_name(config, wordlist_kind))) {
      EXPECT_TRUE(w == word_sides[0] || w == word_sides[1]);
    }
    // Nothing was half-done: the service holds one of the two whole lists.
    EXPECT_TRUE(peer.list("wordlist")->version == 1 || peer.list("wordlist")->version == 4);

    // The next sync without failures settles both lists.
    std::error_code ec;
    std::filesystem::remove_all(store_file_name(config, snippets_kind), ec);
    std::filesystem::remove_all(store_file_name(config, wordlist_kind), ec);
    if (s.version) plant_cache(s);
    if (w.version) write_wordlist_cache(config, wordlist_kind, w);
    run(sync_lists(std::string("token-1"), *sync));
    EXPECT_EQ(cached_snippets().version, peer.list("snippets")->version);
    EXPECT_EQ(data_of(cached_snippets().items), peer.list("snippets")->data);
    EXPECT_EQ(cached_wordlist().version, peer.list("wordlist")->version);
    EXPECT_EQ(json::to_compact(wordlist_to_value(cached_wordlist().items)), peer.list("wordlist")->data);
  }
}

}  // namespace
}  // namespace morvane::auth::testing
