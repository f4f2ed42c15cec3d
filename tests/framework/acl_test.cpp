// The permission layer on small manifests of its own: identifiers, default sets, URL and label
// patterns, the decision per caller, grants added while calls are decided, and the gate in front
// of a real application's handler.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/sim/host.hpp"

namespace morvane::framework::acl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fills only the allow list; the empty third member is the deny list. deny() below does the
// reverse, so one permission here either grants or forbids a single command.
Permission allow(std::string id, std::string command) { return Permission{std::move(id), {std::move(command)}, {}}; }
Permission deny(std::string id, std::string command) { return Permission{std::move(id), {}, {std::move(command)}}; }

// The key is copied from the identifier before the permission is moved into the entry, because the
// pair builds its first member first. A second permission with the same identifier would be
// dropped, as emplace keeps the existing entry.
void add(Manifest& m, Permission p) { m.permissions.emplace(p.identifier, std::move(p)); }

// An application namespace with three commands, a facility with a default set, a facility
// without one, and an umbrella whose default set names the facility's.
PermissionManifest small_manifest() {
  PermissionManifest manifest;
  Manifest app;
  // Identifiers use hyphens while the command keeps its underscore: gamma_delta yields
  // allow-gamma-delta and deny-gamma-delta, both carrying the key gamma_delta. The tests rely on
  // the difference, as they list identifiers and check commands.
  for (std::string c : {"alpha", "beta", "gamma_delta"}) {
    std::string kebab = c;
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    add(app, allow("allow-" + kebab, c));
    add(app, deny("deny-" + kebab, c));
  }
  manifest.emplace(std::string(app_namespace), std::move(app));

  Manifest event;
  add(event, allow("allow-listen", "plugin:event|listen"));
  add(event, allow("allow-emit", "plugin:event|emit"));
  // Members of a set are written without a namespace when they belong to the same manifest, so
  // allow-listen here is found under base:event.
  event.default_set = PermissionSet{"default", "", {"allow-listen", "allow-emit"}};
  manifest.emplace("base:event", std::move(event));

  Manifest keys;
  add(keys, allow("allow-register", "plugin:keys|register"));
  // A default set that exists but is empty, in contrast to bare below, which has none at all. Both
  // resolve to no commands without an error.
  keys.default_set = PermissionSet{"default", "", {}};
  manifest.emplace("keys", std::move(keys));

  Manifest bare;
  add(bare, allow("allow-x", "plugin:bare|x"));
  manifest.emplace("bare", std::move(bare));

  Manifest umbrella;
  // A member from another namespace is written in full. Resolving base:default therefore goes
  // through a second default set before it reaches the two event commands.
  umbrella.default_set = PermissionSet{"default", "", {"base:event:default"}};
  manifest.emplace("base", std::move(umbrella));
  return manifest;
}

TEST(PermissionResolution, IdentifiersExpandToCommandKeys) {
  struct Row {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
  };
  std::vector<Row> rows = {
      {"bare identifier is the application's", {"allow-alpha"}, {"alpha"}, {}},
      {"deny lands on the deny list", {"deny-gamma-delta"}, {}, {"gamma_delta"}},
      {"qualified permission", {"base:event:allow-listen"}, {"plugin:event|listen"}, {}},
      {"default set expands to its members", {"base:event:default"}, {"plugin:event|listen", "plugin:event|emit"}, {}},
      {"nested default sets", {"base:default"}, {"plugin:event|listen", "plugin:event|emit"}, {}},
      {"empty default set grants nothing", {"keys:default"}, {}, {}},
      {"missing default set grants nothing", {"bare:default"}, {}, {}},
      {"no default set in the application's namespace", {"default"}, {}, {}},
      {"each key once, in order met", {"allow-beta", "allow-alpha", "allow-beta"}, {"beta", "alpha"}, {}},
  };
  auto manifest = small_manifest();
  for (const auto& row : rows) {
    // Resolution yields command keys, not identifiers, split into an allow list and a deny list.
    // Both are compared as vectors, so the order of first appearance and the removal of repeats
    // are checked too: beta, alpha, beta gives beta, alpha.
    auto got = resolve_permissions(manifest, row.ids);
    ASSERT_TRUE(got) << row.name << ": " << got.error().full();
    EXPECT_EQ(got->allowed, row.allowed) << row.name;
    EXPECT_EQ(got->denied, row.denied) << row.name;
  }
}

// The namespace is everything before the last colon, so base:event:allow-nothing is looked up as
// allow-nothing in base:event. An identifier without a colon belongs to the application. A blank,
// or nothing after the last colon, is refused as malformed before any lookup.
TEST(PermissionResolution, FailuresNameWhatIsMissing) {
  struct Row {
    const char* id;
    const char* text;
  };
  std::vector<Row> rows = {
      {"allow-alhpa", "permission `allow-alhpa` not found in `__app-acl__`"},
      {"nowhere:allow-x", "unknown permission namespace `nowhere`"},
      {"base:event:allow-nothing", "permission `allow-nothing` not found in `base:event`"},
      {"base:event:", "invalid permission identifier 'base:event:'"},
      {"allow alpha", "invalid permission identifier 'allow alpha'"},
  };
  auto manifest = small_manifest();
  for (const auto& row : rows) {
    // A valid identifier comes first, so the one bad entry must fail the whole list and not just
    // be skipped.
    auto got = resolve_permissions(manifest, {"allow-alpha", row.id});
    ASSERT_FALSE(got) << row.id;
    EXPECT_EQ(got.error().full(), row.text);
  }
}

TEST(PermissionResolution, CyclicSetsEndInAnError) {
  auto manifest = small_manifest();
  // The set names itself, so expanding it can find no end. The depth limit turns that into an
  // error where the recursion would otherwise go on until the stack is used up.
  manifest["bare"].default_set = PermissionSet{"default", "", {"bare:default"}};
  auto got = resolve_permissions(manifest, {"bare:default"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().full(), HasSubstr("nest too deep"));
}

TEST(UrlOrigins, SerialisedAsTheStandardDoes) {
  struct Row {
    const char* url;
    // Empty when the URL has no origin that grants could be compared with: another scheme, no
    // host, user information before the host, or a port that is not a number up to 65535.
    std::optional<std::string> origin;
  };
  std::vector<Row> rows = {
      {"https://app.example/notes?x=1#top", "https://app.example"},
      {"https://APP.Example", "https://app.example"},
      {"HTTPS://app.example:443/", "https://app.example"},
      {"http://app.example:80/", "http://app.example"},
      {"http://localhost:5173/a", "http://localhost:5173"},
      {"https://app.example:0443/", "https://app.example"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://user:pw@app.example/", std::nullopt},
      {"https://app.example@evil.test/", std::nullopt},
      {"https://app.example:99999/", std::nullopt},
      {"https://app.example:8x/", std::nullopt},
      {"https:///path", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"index.html", std::nullopt},
      {"", std::nullopt},
  };
  // Scheme and host are lower-cased, and the port is read as a number and dropped when it is the
  // scheme's default. For https, 0443 becomes 443 and disappears, while 5173 on http stays.
  for (const auto& row : rows) EXPECT_EQ(url_origin(row.url), row.origin) << row.url;
}

TEST(UrlPatterns, MatchOnlyTheirOriginAndPath) {
  struct Row {
    const char* pattern;
    const char* url;
    bool matches;
  };
  std::vector<Row> rows = {
      {"https://app.example/*", "https://app.example/", true},
      {"https://app.example/*", "https://app.example", true},
      {"https://app.example/*", "https://app.example/notes/1?tab=2#x", true},
      {"https://app.example/*", "https://APP.EXAMPLE:443/x", true},
      {"https://app.example/*", "http://app.example/", false},
      {"https://app.example/*", "https://app.example:8443/", false},
      {"https://app.example/*", "https://app.example.evil.test/", false},
      {"https://app.example/*", "https://evil.test/https://app.example/", false},
      {"https://app.example/*", "https://app.example@evil.test/", false},
      {"https://app.example/*", "https://user@app.example/", false},
      {"https://app.example/*", "https://sub.app.example/", false},
      {"http://localhost:5173/*", "http://localhost:5173/login", true},
      {"http://localhost:5173/*", "http://localhost/login", false},
      {"https://app.example/notes/*", "https://app.example/notes/7", true},
      {"https://app.example/notes/*", "https://app.example/settings", false},
      {"https://app.example/exact", "https://app.example/exact?q", true},
      {"https://app.example/exact", "https://app.example/exact/more", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(url_pattern_matches(row.pattern, row.url), row.matches) << row.pattern << " vs " << row.url;
  }
}

TEST(UrlPatterns, SyntaxBeyondTheSubsetIsRefused) {
  for (const char* bad : {"https://*.app.example/*", "https://app.example/:id", "https://app.example/(a|b)",
                          "https://app.example/*?x", "app.example/*", "https://app.example", "ftp://app.example/*"}) {
    EXPECT_FALSE(check_url_pattern(bad)) << bad;
    // A pattern that is refused also matches nothing, so a caller that skips check_url_pattern
    // gets no grant from it. The URL used here would fit several of these patterns if their extra
    // syntax were understood.
    EXPECT_FALSE(url_pattern_matches(bad, "https://app.example/x")) << bad;
  }
  EXPECT_TRUE(check_url_pattern("https://app.example/*"));
}

// A star at the end stands for any rest, so pop-* covers pop-1 and a lone star covers every label.
// Without a star the whole label must be equal, letter case included.
TEST(LabelPatterns, ExactOrStar) {
  EXPECT_TRUE(label_pattern_matches("main", "main"));
  EXPECT_FALSE(label_pattern_matches("main", "mainx"));
  EXPECT_FALSE(label_pattern_matches("main", "Main"));
  EXPECT_TRUE(label_pattern_matches("*", "overlay"));
  EXPECT_TRUE(label_pattern_matches("pop-*", "pop-1"));
  EXPECT_FALSE(label_pattern_matches("pop-*", "main"));
}

std::string local_page(std::string_view path = "index.html") { return std::string(local_origin) + "/" + std::string(path); }

// Shared grants for the decision tests: one capability for local pages in two windows and one for
// a remote web app in a single view. Both allow beta, while alpha is granted only locally and
// gamma_delta only to the web app, so a mix-up between the contexts shows in the answers.
struct AccessDecisions : ::testing::Test {
  Capability local_windows() {
    Capability c;
    c.identifier = "local";
    c.windows = {"main", "overlay"};
    c.permissions = {"allow-alpha", "allow-beta", "base:default"};
    return c;
  }
  Capability web_app() {
    Capability c;
    c.identifier = "web";
    // Turns the local context off, so this capability covers only pages whose URL fits
    // remote_urls. local_windows() leaves the flag at its default, which admits local pages.
    c.local = false;
    c.remote_urls = {"https://app.example/*"};
    // Names a view and not a window. The web caller sits in the window main and is still covered,
    // because its view label is web.
    c.webviews = {"web"};
    c.permissions = {"allow-beta", "allow-gamma-delta", "base:event:allow-listen"};
    return c;
  }
  // The two capabilities take different routes: the local one is resolved into the data before the
  // AccessControl exists, the web app's is added to the live object. The decisions thus cover both
  // ways of granting.
  std::shared_ptr<AccessControl> make() {
    AccessData data;
    data.manifest = small_manifest();
    EXPECT_TRUE(resolve_capability(data.manifest, local_windows(), data.allows, data.denies));
    auto access = std::make_shared<AccessControl>(std::move(data));
    EXPECT_TRUE(access->add_capability(web_app()));
    return access;
  }
};

TEST_F(AccessDecisions, EachCallerReachesExactlyItsGrants) {
  // A caller is the window label, the view label and the URL of the page, in that order. The
  // callers below change one or two of these at a time, so that a refusal can be traced to the
  // label or to the origin.
  const Caller main_page{"main", "main", local_page()};
  const Caller overlay{"overlay", "overlay", local_page("index.html?view=overlay")};
  const Caller web{"main", "web", "https://app.example/notes"};
  const Caller web_foreign{"main", "web", "https://login.other.test/"};
  const Caller web_in_local_view{"main", "main", "https://app.example/"};
  const Caller local_page_in_other_window{"popup", "popup", local_page()};
  const Caller remote_in_main{"main", "main", "https://evil.test/"};
  struct Row {
    const char* name;
    Caller caller;
    const char* command;
    bool allowed;
  };
  std::vector<Row> rows = {
      {"local page, its command", main_page, "alpha", true},
      {"overlay, its command", overlay, "beta", true},
      {"local page, framework default set", main_page, "plugin:event|emit", true},
      {"local page, the web app's command", main_page, "gamma_delta", false},
      {"web app, shared command", web, "beta", true},
      {"web app, its own command", web, "gamma_delta", true},
      {"web app, its single framework permission", web, "plugin:event|listen", true},
      {"web app, a local-only command", web, "alpha", false},
      {"web app, framework command outside its grant", web, "plugin:event|emit", false},
      {"foreign origin in the web app's view", web_foreign, "beta", false},
      {"web-app origin in a view the grant does not name", web_in_local_view, "gamma_delta", false},
      {"web-app origin does not pass the local context", web_in_local_view, "alpha", false},
      {"local page in a window no capability names", local_page_in_other_window, "alpha", false},
      {"remote page in a local window", remote_in_main, "alpha", false},
      {"unknown command", main_page, "nothing", false},
      {"letter case counts", main_page, "Alpha", false},
  };
  auto access_ptr = make();
  auto& access = *access_ptr;
  for (const auto& row : rows) {
    // An empty result means allowed; otherwise it holds the text given to the page. The text is
    // the same for an unknown command, a wrong origin and a wrong label, so it does not tell the
    // page which rule refused it.
    auto refusal = access.check(row.command, row.caller);
    if (row.allowed) {
      EXPECT_EQ(refusal, std::nullopt) << row.name;
    } else {
      EXPECT_EQ(refusal, "Command " + std::string(row.command) + " not allowed by ACL") << row.name;
    }
  }
}

TEST_F(AccessDecisions, DenyBeatsAllow) {
  auto access_ptr = make();
  auto& access = *access_ptr;
  Capability denying;
  denying.identifier = "deny-alpha";
  // Only main is named. The overlay holds its alpha grant from the same capability as main, so the
  // second check shows that the deny did not reach it.
  denying.windows = {"main"};
  denying.permissions = {"deny-alpha"};
  ASSERT_TRUE(access.add_capability(denying));
  EXPECT_EQ(access.check("alpha", Caller{"main", "main", local_page()}), "Command alpha not allowed by ACL");
  // The deny covers only the callers of its own capability.
  EXPECT_EQ(access.check("alpha", Caller{"overlay", "overlay", local_page()}), std::nullopt);
}

TEST_F(AccessDecisions, AFailedCapabilityAddsNothing) {
  auto access_ptr = make();
  auto& access = *access_ptr;
  auto before = access.snapshot();
  Capability broken = web_app();
  broken.identifier = "broken";
  broken.webviews = {"other"};
  // The valid permission stands before the misspelt one, so a version that applied entries one by
  // one would already have granted alpha when the error came up.
  broken.permissions = {"allow-alpha", "allow-misspelt"};
  auto st = access.add_capability(broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full(), "capability `broken`: permission `allow-misspelt` not found in `__app-acl__`");
  // Counts command keys, not grants. Since alpha already has a key from the local capability, a
  // leaked grant would not change this number, so the check of the caller below is needed as well.
  EXPECT_EQ(access.snapshot().allows.size(), before.allows.size());
  EXPECT_EQ(access.check("alpha", Caller{"main", "other", "https://app.example/"}), "Command alpha not allowed by ACL");

  Capability bad_pattern = web_app();
  bad_pattern.remote_urls = {"https://*.example/*"};
  EXPECT_FALSE(access.add_capability(bad_pattern));
}

TEST_F(AccessDecisions, GrantsAddedWhileCallsAreDecided) {
  auto access_ptr = make();
  auto& access = *access_ptr;
  std::atomic<bool> stop{false};
  std::atomic<int> refusals_after{0};
  std::atomic<bool> added{false};
  std::thread checker([&] {
    while (!stop.load()) {
      // Read before the check, not after it. Were the order reversed, the grant could arrive
      // between the two and a correct earlier refusal would be counted as an error.
      bool was_added = added.load();
      auto r = access.check("alpha", Caller{"pop-7", "pop-7", local_page()});
      if (was_added && r) refusals_after.fetch_add(1);
    }
  });
  // Keeps changing the grants while the other thread decides. These capabilities give only beta,
  // so pop-7 stays without alpha even after its own turn, until the pattern pop-* is added.
  for (int i = 0; i < 200; ++i) {
    Capability c;
    c.identifier = "pop-" + std::to_string(i);
    c.windows = {"pop-" + std::to_string(i)};
    c.permissions = {"allow-beta"};
    ASSERT_TRUE(access.add_capability(c));
  }
  Capability pop;
  pop.identifier = "pop";
  pop.windows = {"pop-*"};
  pop.permissions = {"allow-alpha"};
  ASSERT_TRUE(access.add_capability(pop));
  // Set only once add_capability has returned, so from here on each check that starts must see the
  // new grant.
  added.store(true);
  // Gives the checker time to make calls with the flag set; without the pause it might stop before
  // it had tested a single one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.store(true);
  checker.join();
  EXPECT_EQ(refusals_after.load(), 0);
  EXPECT_EQ(access.snapshot().allows.at("beta").size(), 202u);  // local, web, 200 pops
}

// The gate in front of an application: a refused call never reaches the handler.
TEST_F(AccessDecisions, TheGateStandsInFrontOfTheHandler) {
  auto host = std::make_shared<SimWindowHost>();
  auto access = make();
  std::atomic<int> handled{0};
  auto built = Builder()
                   .invoke_gate(invoke_gate(access))
                   .invoke_handler([&](const AppHandle&, InvokeCall& call) {
                     handled.fetch_add(1);
                     call.responder.resolve(json::Value(call.command));
                     return true;
                   })
                   .runtime_threads(1, 1)
                   .build(Context{}, host);
  ASSERT_TRUE(built) << built.error().full();
  WindowDefinition main;
  main.label = "main";
  main.url = "index.html";
  ASSERT_TRUE(built->handle().create_window(main));
  // A second view inside the window main. The same command gets a different answer depending on
  // the view it comes from, although the window is the same.
  WebViewDefinition web;
  web.label = "web";
  web.url = "https://app.example/";
  ASSERT_TRUE(built->handle().get_window("main")->add_webview(web));
  auto ok = host->invoke("main", "alpha", json::Value::object());
  auto refused = host->invoke("main", "gamma_delta", json::Value::object());
  auto web_ok = host->invoke("web", "gamma_delta", json::Value::object());
  auto web_refused = host->invoke("web", "alpha", json::Value::object());
  // The loop is not running yet, so the four calls wait in its queue and this exit lines up behind
  // them. run() works through the calls first and then returns, after which the futures hold their
  // answers.
  built->handle().run_on_main_thread([h = built->handle()] { h.exit(0); });
  EXPECT_EQ(built->run(nullptr), 0);
  EXPECT_EQ(ok.get(), Responder::Answer(json::Value("alpha")));
  EXPECT_EQ(refused.get(), Responder::Answer(std::unexpected(std::string("Command gamma_delta not allowed by ACL"))));
  EXPECT_EQ(web_ok.get(), Responder::Answer(json::Value("gamma_delta")));
  EXPECT_EQ(web_refused.get(), Responder::Answer(std::unexpected(std::string("Command alpha not allowed by ACL"))));
  // Two of four: alpha from main and gamma_delta from web. The refused pair was answered without
  // touching the counter.
  EXPECT_EQ(handled.load(), 2);
}

}  // namespace
}  // namespace morvane::framework::acl
