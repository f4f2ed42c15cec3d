// The permission manifest and the pages' capabilities, checked against the command tables they
// come from, then decided call by call through the real permission layer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "framework/acl.hpp"
#include "framework/context.hpp"
#include "manifest/permissions.hpp"

namespace morvane::manifest {
namespace {

namespace acl = framework::acl;
using ::testing::ElementsAreArray;

// Written out again here from the command table, not derived from the code under test.
const std::vector<std::string> local_and_web = {
    "app_info",       "cancel_hotkey_capture", "capture_hotkey_conflicts", "describe_hotkey",
    "ehr_forget_fields", "ehr_learn_skip",     "ehr_learn_start",          "ehr_learn_stop",
    "ehr_status",     "get_auth_status",       "get_settings",             "list_microphones",
    "open_permission_settings", "preview_sound", "restart_app",            "set_settings",
    "start_hotkey_capture", "start_mic_preview", "stop_mic_preview"};
// Commands for the pages of the application's own windows; the web app is refused them.
const std::vector<std::string> local_only = {"get_permission_status", "get_profile", "get_snippets", "get_wordlist",
                                             "open_url", "put_snippets", "put_wordlist", "shell_reload_morvane"};
// Commands for the web app alone; not even the application's own pages may call them.
const std::vector<std::string> web_only = {"auth_web_session", "ehr_get_active", "ehr_transfer"};
// Names that are declared, and so have permissions in the manifest, but have no handler. They are
// granted to no page.
const std::vector<std::string> unhandled = {
    "begin_device_login", "ehr_cancel_stepwise", "ehr_paste_next", "injection_self_test", "logout",
    "open_morvane_window", "poll_device_login", "quit_app", "set_overlay_position", "shell_get_tab",
    "shell_get_view", "shell_open_view", "shell_set_tab", "shell_set_view", "shell_show"};

// Takes a copy, so the shared lists above stay as written.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Keeps duplicates: a command put in two of the lists by mistake would appear twice and fail the
// comparison with the table.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The four lists must add up to the whole table: 19 shared, 8 local, 3 for the web app and 15
// without a handler make 45. A new command therefore has to be added to exactly one of them.
TEST(DeclaredCommands, MatchTheCommandTable) {
  std::vector<std::string> names, handled, local, web;
  for (const auto& c : declared_commands()) {
    names.emplace_back(c.name);
    if (c.handled) handled.emplace_back(c.name);
    if (c.local_windows) local.emplace_back(c.name);
    if (c.web_app) web.emplace_back(c.name);
    // Guards a rule of the table itself: a grant without a handler would let a page call something
    // that nothing answers.
    EXPECT_FALSE(!c.handled && (c.local_windows || c.web_app)) << c.name << " is granted without a handler";
  }
  EXPECT_EQ(names.size(), 45u);
  // The order of the table is part of the contract; the name comparison below relies on it,
  // because only the expected side is sorted there.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names, sorted(concat({local_and_web, local_only, web_only, unhandled})));
  EXPECT_EQ(handled, sorted(concat({local_and_web, local_only, web_only})));
  EXPECT_EQ(local, sorted(concat({local_and_web, local_only})));
  EXPECT_EQ(web, sorted(concat({local_and_web, web_only})));
}

TEST(PermissionManifest, HasTheFifteenNamespaces) {
  auto manifest = permission_manifest();
  std::vector<std::string> keys;
  for (const auto& [k, _] : manifest) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAreArray({"__app-acl__", "autostart", "core", "core:app", "core:event", "core:image",
                                      "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                      "core:window", "deep-link", "global-shortcut", "updater"}));
  // "core" holds no permissions of its own; they sit in the "core:" namespaces next to it.
  EXPECT_TRUE(manifest.at("core").permissions.empty());
  for (const auto& [ns, m] : manifest) {
    EXPECT_TRUE(m.permission_sets.empty()) << ns;
    // The application's own entry is the exception: it has no default set, so its commands have to
    // be granted one by one.
    if (ns != "__app-acl__") {
      ASSERT_TRUE(m.default_set) << ns;
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
    }
    // Every permission names one command, in the list its prefix says.
    for (const auto& [id, p] : m.permissions) {
      // The key and the identifier stored under it must agree, as a permission is looked up by the
      // one and reported by the other.
      EXPECT_EQ(id, p.identifier);
      if (id.starts_with("allow-")) {
        EXPECT_EQ(p.allowed_commands.size(), 1u) << ns << " " << id;
        EXPECT_TRUE(p.denied_commands.empty()) << ns << " " << id;
      } else {
        EXPECT_TRUE(id.starts_with("deny-")) << ns << " " << id;
        EXPECT_TRUE(p.allowed_commands.empty()) << ns << " " << id;
        EXPECT_EQ(p.denied_commands.size(), 1u) << ns << " " << id;
      }
    }
  }
  // An empty default set means that granting the default gives a page no global shortcut command,
  // which the decision tests below confirm.
  EXPECT_TRUE(manifest.at("global-shortcut").default_set->permissions.empty());
}

TEST(PermissionManifest, TheApplicationsEntryHasAnAllowAndADenyPerCommand) {
  // Copied out on purpose: the manifest is a temporary, and a reference into it would dangle after
  // this line.
  const auto app = permission_manifest().at("__app-acl__");
  EXPECT_FALSE(app.default_set);
  ASSERT_EQ(app.permissions.size(), 90u);
  // The permissions are walked in key order, where "allow-" comes before "deny-": 45 commands give
  // 45 allows followed by 45 denies.
  auto it = app.permissions.begin();
  for (int i = 0; i < 45; ++i, ++it) EXPECT_TRUE(it->first.starts_with("allow-")) << it->first;
  for (int i = 0; i < 45; ++i, ++it) EXPECT_TRUE(it->first.starts_with("deny-")) << it->first;
  // The identifier is the command with hyphens for underscores, behind the prefix: "get_settings"
  // becomes "allow-get-settings". The next command has no handler and still has both permissions;
  // having one is not the same as being granted it.
  EXPECT_EQ(app.permissions.at("allow-get-settings").allowed_commands, std::vector<std::string>{"get_settings"});
  EXPECT_EQ(app.permissions.at("allow-open-morvane-window").allowed_commands,
            std::vector<std::string>{"open_morvane_window"});
  EXPECT_EQ(app.permissions.at("deny-open-morvane-window").denied_commands,
            std::vector<std::string>{"open_morvane_window"});
}

// The 131 keys are 27 commands of the application, 19 shared and 8 local, and 104 of the
// framework, which the table of facilities below adds up to.
TEST(LocalWindows, ResolveToTheHundredAndThirtyOneKeys) {
  auto data = access_data();
  EXPECT_TRUE(data.denies.empty());
  ASSERT_EQ(data.allows.size(), 131u);
  std::map<std::string, int> per_facility;
  std::vector<std::string> app_keys;
  for (const auto& [key, grants] : data.allows) {
    // One grant per key, so a command reached through two permissions would show up here.
    ASSERT_EQ(grants.size(), 1u) << key;
    const auto& g = grants[0];
    EXPECT_EQ(g.context, acl::GrantContext::local) << key;
    EXPECT_EQ(g.windows, (std::vector<std::string>{"main", "overlay"})) << key;
    EXPECT_TRUE(g.webviews.empty()) << key;
    EXPECT_FALSE(g.scope) << key;
    if (key.starts_with("plugin:")) {
      // Cuts out the part between "plugin:" (seven characters) and the bar: in
      // "plugin:window|hide" the bar is at 13, so six characters from 7 give "window".
      per_facility[key.substr(7, key.find('|') - 7)]++;
    } else {
      app_keys.push_back(key);
    }
  }
  EXPECT_EQ(app_keys, sorted(concat({local_and_web, local_only})));
  EXPECT_EQ(per_facility, (std::map<std::string, int>{{"app", 8}, {"autostart", 3}, {"deep-link", 1}, {"event", 4},
                                                      {"image", 5}, {"menu", 22}, {"path", 8}, {"resources", 1},
                                                      {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 32}}));
  // The counts above would not notice one command swapped for another, so some are also checked by
  // name.
  for (const char* k : {"plugin:window|hide", "plugin:window|show", "plugin:window|set_focus",
                        "plugin:window|set_ignore_cursor_events", "plugin:event|listen", "plugin:event|unlisten",
                        "plugin:event|emit", "plugin:updater|check", "plugin:autostart|is_enabled",
                        "plugin:deep-link|get_current", "plugin:window|label"}) {
    EXPECT_TRUE(data.allows.contains(k)) << k;
  }
}

// The identifier replaces each character of the origin that is not an ASCII letter or digit with a
// hyphen, so "://" becomes three. The replacement goes by character, not by byte: "ö" is two bytes
// but gives one hyphen.
TEST(WebAppCapability, IsBuiltFromTheOrigin) {
  auto c = web_app_capability("http://localhost");
  EXPECT_EQ(c.identifier, "morvane-web-http---localhost");
  EXPECT_EQ(c.remote_urls, std::vector<std::string>{"http://localhost/*"});
  EXPECT_FALSE(c.local);
  // Bound to the webview named "morvane" and to no window; a window name here would reach the
  // other pages in that window too.
  EXPECT_TRUE(c.windows.empty());
  EXPECT_EQ(c.webviews, std::vector<std::string>{"morvane"});
  EXPECT_EQ(web_app_capability_identifier("https://app.mörvane.ai:8443"), "morvane-web-https---app-m-rvane-ai-8443");
  // 22 application commands, 19 shared and 3 for the web app, followed by the two event
  // permissions.
  ASSERT_EQ(c.permissions.size(), 24u);
  EXPECT_EQ(c.permissions.front(), "allow-ehr-get-active");
  EXPECT_EQ(c.permissions[1], "allow-ehr-transfer");
  EXPECT_EQ(c.permissions[21], "allow-restart-app");
  EXPECT_EQ(c.permissions[22], "core:event:allow-listen");
  EXPECT_EQ(c.permissions[23], "core:event:allow-unlisten");
  // Resolving against the real manifest proves that the identifiers exist and lead to the intended
  // commands, which comparing the strings alone would not.
  auto resolved = acl::resolve_permissions(permission_manifest(), c.permissions);
  ASSERT_TRUE(resolved) << resolved.error().full();
  EXPECT_EQ(sorted(resolved->allowed),
            sorted(concat({local_and_web, web_only, {"plugin:event|listen", "plugin:event|unlisten"}})));
}

// The decision for every page of this system, on the real data with the web app granted.
struct RealDecisions : ::testing::Test {
  static constexpr const char* web_origin = "https://app.morvane.ai";
  // googletest builds a new fixture for each test, so a capability added in one does not reach the
  // next. The lambda uses EXPECT because ASSERT returns without a value and would not compile
  // here.
  std::shared_ptr<acl::AccessControl> access = [] {
    auto a = std::make_shared<acl::AccessControl>(access_data());
    auto st = a->add_capability(web_app_capability(web_origin));
    EXPECT_TRUE(st) << st.error().full();
    return a;
  }();
  const acl::Caller main_page{"main", "main", std::string(framework::local_origin) + "/index.html"};
  const acl::Caller overlay{"overlay", "overlay", std::string(framework::local_origin) + "/index.html"};
  // The web app runs inside the window "main", whose name also appears in the local grants; its
  // remote address is what keeps those from applying.
  const acl::Caller web_app{"main", "morvane", std::string(web_origin) + "/notes/12"};
  // Same window and webview as the web app, so only the address can be the reason for a refusal.
  // This stands for the webview after it has moved to another site.
  const acl::Caller foreign{"main", "morvane", "https://login.example.test/authorize"};

  // check returns the refusal message, or nothing when the call is permitted, hence the negation.
  bool allowed(std::string_view command, const acl::Caller& caller) { return !access->check(command, caller); }
};

TEST_F(RealDecisions, TheCommandTableIsDividedBetweenThePages) {
  for (const auto& c : local_and_web) {
    EXPECT_TRUE(allowed(c, main_page)) << c;
    EXPECT_TRUE(allowed(c, overlay)) << c;
    EXPECT_TRUE(allowed(c, web_app)) << c;
    EXPECT_FALSE(allowed(c, foreign)) << c;
  }
  for (const auto& c : local_only) {
    EXPECT_TRUE(allowed(c, main_page)) << c;
    EXPECT_TRUE(allowed(c, overlay)) << c;
    EXPECT_FALSE(allowed(c, web_app)) << c;
  }
  for (const auto& c : web_only) {
    EXPECT_FALSE(allowed(c, main_page)) << c;
    EXPECT_FALSE(allowed(c, overlay)) << c;
    EXPECT_TRUE(allowed(c, web_app)) << c;
    EXPECT_FALSE(allowed(c, foreign)) << c;
  }
  // Here the message itself is compared: a page that calls a command without a handler gets the
  // ordinary refusal and does not learn that the name is declared.
  for (const auto& c : unhandled) {
    for (const auto* caller : {&main_page, &overlay, &web_app, &foreign}) {
      EXPECT_EQ(access->check(c, *caller), "Command " + c + " not allowed by ACL") << c;
    }
  }
  // Command names are case-sensitive, and a local address is not enough by itself: a window that
  // no capability names is refused as well.
  EXPECT_FALSE(allowed("Get_settings", main_page));
  EXPECT_FALSE(allowed("get_settings", acl::Caller{"settings", "settings", main_page.url}));
}

TEST_F(RealDecisions, FrameworkCommandsFollowTheirGrants) {
  for (const char* c : {"plugin:window|hide", "plugin:window|show", "plugin:window|set_focus",
                        "plugin:window|set_ignore_cursor_events", "plugin:window|is_visible", "plugin:window|label"}) {
    EXPECT_TRUE(allowed(c, overlay)) << c;
    EXPECT_FALSE(allowed(c, web_app)) << c;
  }
  // Local pages may show, hide and focus windows but not close, move or resize them; these calls
  // are missing from the 32 granted window commands.
  for (const char* c : {"plugin:window|close", "plugin:window|set_position", "plugin:window|set_size",
                        "plugin:window|destroy"}) {
    EXPECT_FALSE(allowed(c, overlay)) << c;
    EXPECT_FALSE(allowed(c, main_page)) << c;
  }
  for (const char* c : {"plugin:event|listen", "plugin:event|unlisten"}) {
    EXPECT_TRUE(allowed(c, main_page)) << c;
    EXPECT_TRUE(allowed(c, overlay)) << c;
    EXPECT_TRUE(allowed(c, web_app)) << c;
    EXPECT_FALSE(allowed(c, foreign)) << c;
  }
  // The web app may listen to events but not send them; only the local pages have that grant.
  EXPECT_TRUE(allowed("plugin:event|emit", main_page));
  EXPECT_FALSE(allowed("plugin:event|emit", web_app));
  for (const char* c : {"plugin:global-shortcut|register", "plugin:global-shortcut|unregister_all"}) {
    EXPECT_FALSE(allowed(c, main_page)) << c;
    EXPECT_FALSE(allowed(c, web_app)) << c;
  }
}

// The deny is added after the allow and still wins, and it touches only its own command:
// "set_settings" remains allowed for the same page.
TEST_F(RealDecisions, AGrantedDenyRefusesWhatAnotherCapabilityAllows) {
  acl::Capability deny;
  deny.identifier = "no-settings";
  deny.windows = {"main"};
  deny.permissions = {"deny-get-settings"};
  ASSERT_TRUE(access->add_capability(deny));
  EXPECT_EQ(access->check("get_settings", main_page), "Command get_settings not allowed by ACL");
  EXPECT_TRUE(allowed("set_settings", main_page));
}

// A capability is taken whole or not at all: one wrong identifier among 25 makes the call fail,
// and the 24 correct ones are not granted either, as the refused "get_settings" shows.
TEST_F(RealDecisions, MisspeltIdentifiersFailTheGrant) {
  auto c = web_app_capability("https://other.example");
  c.permissions.push_back("allow-get-setings");
  auto st = access->add_capability(c);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().full(), ::testing::HasSubstr("permission `allow-get-setings` not found in `__app-acl__`"));
  EXPECT_FALSE(allowed("get_settings", acl::Caller{"main", "morvane", "https://other.example/"}));
  // Everything before the last colon is the namespace, so this reports "core:nothing" as unknown
  // instead of a missing permission.
  c.permissions.back() = "core:nothing:default";
  EXPECT_THAT(access->add_capability(c).error().full(), ::testing::HasSubstr("unknown permission namespace `core:nothing`"));
}

}  // namespace
}  // namespace morvane::manifest
