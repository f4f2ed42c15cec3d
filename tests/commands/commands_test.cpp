// Every command of the table through the dispatcher, called by pages of the simulated host:
// the answers for good arguments, the exact error for each kind of argument fault and for a
// missing state, and the refusals of the permission layer for each kind of caller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/log.hpp"
#include "commands/args.hpp"
#include "fixture.hpp"
#include "manifest/app_config.hpp"
#include "settings/settings.hpp"

namespace morvane::commands::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Expected answers are built in the same type that the rig's calls return, so show() prints both
// sides alike and a mismatch reads as two texts.
Answer ok(std::string_view json_text) { return parse(json_text); }
Answer err(std::string text) { return std::unexpected(std::move(text)); }

// Gives each test a fresh rig that is not yet started. Devices, environment variables and
// command_env hooks are set first and start() is called after them.
struct Dispatcher : ::testing::Test {
  App rig;
};

TEST_F(Dispatcher, AnswersTheCommandsWithGoodArguments) {
  // Two inputs share a name on purpose. The id is the name, and the default is set by name too, so
  // both Headset entries are expected as default while Webcam is not.
  platform::sim::SimInputDevice a;
  a.name = "Headset";
  platform::sim::SimInputDevice b;
  b.name = "Headset";
  platform::sim::SimInputDevice c;
  c.name = "Webcam";
  rig.audio->add_input(a);
  rig.audio->add_input(b);
  rig.audio->add_input(c);
  rig.audio->set_default_input("Headset");
  platform::sim::SimOutputDevice speakers;
  speakers.name = "Speakers";
  rig.audio->add_output(speakers);
  rig.audio->set_default_output("Speakers");
  // Without the gate the permission layer is out of the way, so the texts compared below are the
  // dispatcher's own.
  rig.start({.gate = false});
  // Taken from the controller before any row runs, so get_settings is compared with the record
  // actually loaded and not with a copy of the defaults kept in the test.
  auto settings_now = json::to_compact(settings::settings_to_value(rig.controller->clone_current_settings()));

  struct Row {
    const char* command;
    const char* args;
    Answer answer;
  };
  const std::vector<Row> rows = {
      {"get_settings", "{}", ok(settings_now)},
      {"get_auth_status", "{}", ok(R"({"loggedIn":false,"email":"","org":"","plan":""})")},
      {"list_microphones", "{}",
       ok(R"([{"id":"Headset","name":"Headset","default":true},{"id":"Headset","name":"Headset","default":true},)"
          R"({"id":"Webcam","name":"Webcam","default":false}])")},
      {"get_permission_status", "{}", ok(R"({"microphone":true,"accessibility":true,"inputMonitoring":true})")},
      {"app_info", "{}", ok(R"({"version":"0.3.2","updateReady":null})")},
      {"describe_hotkey", R"({"hotkey":"right_ctrl"})", ok(R"("Höger Ctrl")")},
      {"describe_hotkey", R"({"hotkey":"ctrl+shift+d"})", ok(R"("ctrl+shift+d")")},
      {"capture_hotkey_conflicts", R"({"hotkey":"right_ctrl"})", ok(R"({"conflicts":[]})")},
      {"capture_hotkey_conflicts", R"({"hotkey":"ctrl+"})", ok(R"({"conflicts":["invalid"]})")},
      {"capture_hotkey_conflicts", R"({"hotkey":"ctrl+shift+d"})", ok(R"({"conflicts":[]})")},
      {"open_permission_settings", R"({"panel":"microphone"})", ok("null")},
      {"open_permission_settings", R"({"panel":"Microphone"})", ok("null")},
      {"open_url", R"({"url":"https://www.morvane.test/help?x=1"})", ok("null")},
      {"preview_sound", R"({"theme":"nonsense"})", ok("null")},
      {"stop_mic_preview", "{}", ok("null")},
      {"shell_reload_morvane", "{}", ok("null")},
      {"cancel_hotkey_capture", "{}", ok("null")},
      {"get_profile", "{}", err("not logged in")},
      {"put_wordlist", R"({"entries":[]})", ok("[]")},
  };
  // The rows run in order on one rig and their side effects add up. The checks after the loop
  // therefore cover all of them together, and a new row that opens a page, starts a sound or runs
  // a script changes what those checks must expect.
  for (const auto& row : rows) {
    EXPECT_EQ(show(rig.call(row.command, parse(row.args))), show(row.answer)) << row.command << " " << row.args;
  }
  // The panel name is matched with its case: "microphone" opens its own settings page, while
  // "Microphone" is not recognised and falls back to the general privacy page. Both answer null,
  // so the difference shows only here.
  EXPECT_THAT(rig.shell->opened_urls(), ElementsAre("ms-settings:privacy-microphone", "ms-settings:privacy",
                                                    "https://www.morvane.test/help?x=1"));
  EXPECT_THAT(rig.shell->started_processes(), IsEmpty()) << "nothing goes through a command interpreter";
  EXPECT_THAT(rig.host->webview("morvane")->scripts, ElementsAre("window.location.reload()"));
  EXPECT_THAT(rig.events("main", "dictation://state"), IsEmpty()) << "no preview ran, so no idle";
  // The start cue at once, on the default output; the stop cue once 450 ms have passed.
  EXPECT_TRUE(eventually([&] { return !rig.audio->playbacks().empty(); }));
  // The clock has not been moved yet, so the stop cue cannot have played. The unknown theme
  // "nonsense" still gives a sound.
  EXPECT_EQ(rig.audio->playbacks().size(), 1u);
  // Each poll moves the simulated clock by 50 ms, so nine polls cover the 450 ms between the cues.
  // Moving it in small steps also works when the wait for the stop cue begins after the first
  // step, where one big jump could be missed.
  EXPECT_TRUE(eventually([&] {
    rig.clock->advance(std::chrono::milliseconds(50));
    return rig.audio->playbacks().size() == 2;
  }));
}

TEST_F(Dispatcher, SetSettingsStoresTheNormalisedRecord) {
  rig.start({.gate = false});
  // The request names just a few settings, yet the answer is the whole record after normalisation:
  // micGain 1.5 is kept as given and appUrl is gone.
  auto answer = rig.call("set_settings", parse(R"({"settings":{"micGain":1.5,"language":"sv","appUrl":"x"}})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->find("micGain")->to_f64(), 1.5);
  EXPECT_EQ(answer->find("appUrl"), nullptr) << "normalisation drops it";
  auto now = rig.call("get_settings");
  ASSERT_TRUE(now);
  // The answer has to equal what get_settings reads afterwards, so a page can take the answer as
  // the current record without asking again.
  EXPECT_EQ(json::to_compact(json::canonical(*now)), json::to_compact(json::canonical(*answer)));
}

// Signed out, the lists live in their caches only: what is put is what is read back.
TEST_F(Dispatcher, TheListsAreReadInTheTaskAndKeptByTheSync) {
  rig.start({.gate = false});
  // A fresh rig has an empty list, not null and not an error, although nobody is signed in.
  EXPECT_EQ(show(rig.call("get_snippets")), "ok []");
  // A snippet may come as an object or as three texts in the order trigger, expansion, label. Both
  // forms are answered and later read back as objects, so ["t2","e2","l2"] returns with its keys.
  EXPECT_EQ(show(rig.call("put_snippets", parse(R"({"snippets":[{"trigger":"t","expansion":"e","label":"l"},["t2","e2","l2"]]})"))),
            R"(ok [{"trigger":"t","expansion":"e","label":"l"},{"trigger":"t2","expansion":"e2","label":"l2"}])");
  EXPECT_EQ(show(rig.call("get_snippets")),
            R"(ok [{"trigger":"t","expansion":"e","label":"l"},{"trigger":"t2","expansion":"e2","label":"l2"}])");
  EXPECT_EQ(show(rig.call("put_wordlist", parse(R"({"entries":[{"term":"abc","weight":2.5}]})"))),
            R"(ok [{"term":"abc","weight":2.5}])");
  EXPECT_EQ(show(rig.call("get_wordlist")), R"(ok [{"term":"abc","weight":2.5}])");
  struct Bad {
    const char* command;
    const char* key;
    const char* args;
  };
  // Each row breaks the list at a different depth: a map, null or text in place of the list
  // itself, or one field of the wrong type inside an entry that is otherwise complete.
  const std::vector<Bad> bad = {
      {"put_snippets", "snippets", R"({"snippets":{}})"},
      {"put_snippets", "snippets", R"({"snippets":[{"trigger":1,"expansion":"e","label":"l"}]})"},
      {"put_snippets", "snippets", R"({"snippets":null})"},
      {"put_wordlist", "entries", R"({"entries":[{"term":"t","weight":"heavy"}]})"},
      {"put_wordlist", "entries", R"({"entries":"abc"})"},
  };
  for (const auto& b : bad) {
    auto got = rig.call(b.command, parse(b.args));
    ASSERT_FALSE(got) << b.args;
    // Just the start is compared, because the rest of the message depends on where the reading
    // failed. The key and command at the front are what a page can rely on.
    EXPECT_THAT(got.error(), StartsWith(fmt::format("invalid args `{}` for command `{}`: ", b.key, b.command))) << b.args;
    EXPECT_THAT(got.error(), Not(HasSubstr(" at line "))) << "no position in the call message";
  }
  // A list that cannot be read is never stored.
  EXPECT_EQ(show(rig.call("get_snippets")),
            R"(ok [{"trigger":"t","expansion":"e","label":"l"},{"trigger":"t2","expansion":"e2","label":"l2"}])");
  // The same one-entry list as before the bad rows: reading fails before anything reaches the
  // cache, so a bad put neither clears nor partly replaces it.
  EXPECT_EQ(show(rig.call("get_wordlist")), R"(ok [{"term":"abc","weight":2.5}])");
}

TEST_F(Dispatcher, ArgumentFaultsGetTheFrameworksTexts) {
  rig.start({.gate = false});
  struct Row {
    const char* command;
    const char* args;
    const char* error;
  };
  // 2 * 1024 * 1024 is 2097152 characters, the number the size error below has to name. The
  // surrounding quotes make it a JSON text and are not counted.
  const std::string big = "\"" + std::string(2 * 1024 * 1024, 'x') + "\"";
  // Arguments that are no object, such as a list or a bare text, count as having no keys, so the
  // fault is a missing key and not a wrong type. Keys are matched with their case, so "URL" does
  // not supply url. A key that is present with null is not missing: it is a null where a text was
  // expected.
  const std::vector<Row> rows = {
      {"open_url", "{}", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"open_url", "[\"https://a.test/\"]", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"open_url", "\"https://a.test/\"", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"open_url", R"({"url":null})", "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
      {"open_url", R"({"url":5})", "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"open_url", R"({"URL":"https://a.test/"})", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"preview_sound", R"({"theme":true})", "invalid args `theme` for command `preview_sound`: invalid type: boolean `true`, expected a string"},
      {"open_permission_settings", "{}", "invalid args `panel` for command `open_permission_settings`: command open_permission_settings missing required key panel"},
      {"describe_hotkey", R"({"hotkey":[]})", "invalid args `hotkey` for command `describe_hotkey`: invalid type: sequence, expected a string"},
      {"capture_hotkey_conflicts", R"({"hotkey":{}})", "invalid args `hotkey` for command `capture_hotkey_conflicts`: invalid type: map, expected a string"},
      {"auth_web_session", R"({"email":"a@b.test"})", "invalid args `loggedIn` for command `auth_web_session`: command auth_web_session missing required key loggedIn"},
      {"auth_web_session", R"({"loggedIn":"yes"})", "invalid args `loggedIn` for command `auth_web_session`: invalid type: string \"yes\", expected a boolean"},
      {"auth_web_session", R"({"loggedIn":true,"email":7})", "invalid args `email` for command `auth_web_session`: invalid type: integer `7`, expected a string"},
      {"put_snippets", "{}", "invalid args `snippets` for command `put_snippets`: command put_snippets missing required key snippets"},
      {"put_wordlist", "[]", "invalid args `entries` for command `put_wordlist`: command put_wordlist missing required key entries"},
      {"set_settings", "{}", "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(show(rig.call(row.command, parse(row.args))), show(err(row.error))) << row.command << " " << row.args;
  }
  // The message gives the length of the text and does not begin by repeating it, unlike the short
  // values above, which are quoted in full.
  auto huge = rig.call("describe_hotkey", parse("{\"hotkey\":" + big + "}"));
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error(), StartsWith("invalid args `hotkey` for command `describe_hotkey`: a text of 2097152 bytes"));
  auto huge_url = rig.call("open_url", parse("{\"url\":" + big + "}"));
  EXPECT_FALSE(huge_url);

  // Every command with arguments, called without any: its first argument is missing.
  for (const auto& info : command_table()) {
    // A command without arguments cannot have one missing, and an optional first argument may be
    // left out, so neither kind produces this error.
    if (info.args.empty()) continue;
    const auto& first = info.args.front();
    if (first.kind == ArgKind::optional_text) continue;
    // An empty object lacks every key, and the error names the first entry of the command's args.
    // The order in the table therefore has to match the order in which the handler reads them.
    auto got = rig.call(std::string(info.name), json::Value::object());
    EXPECT_EQ(show(got), show(err(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                              first.key, info.name, info.name, first.key))))
        << info.name;
  }
  EXPECT_THAT(rig.shell->opened_urls(), IsEmpty()) << "nothing is half-done";
  EXPECT_TRUE(rig.audio->playbacks().empty());
}

// Ties the dispatcher's table to the manifest: a command added to one and not to the other fails
// here, as does a change in which commands run as tasks.
TEST_F(Dispatcher, TheTableHoldsTheThirtyHandledNames) {
  std::vector<std::string> names;
  for (const auto& s : command_table()) names.emplace_back(s.name);
  std::vector<std::string> handled;
  for (const auto& c : manifest::declared_commands())
    if (c.handled) handled.emplace_back(c.name);
  // Only the table's names are sorted. The comparison therefore also needs the manifest to list
  // its handled commands in ascending order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, handled);
  EXPECT_EQ(names.size(), 30u);
  std::vector<std::string> tasks;
  for (const auto& s : command_table())
    if (s.runs == Runs::task) tasks.emplace_back(s.name);
  // These are compared in table order, unsorted, so moving a task command within the table changes
  // this list too.
  EXPECT_THAT(tasks, ElementsAre("get_profile", "get_snippets", "put_snippets", "get_wordlist", "put_wordlist",
                                 "ehr_status", "ehr_get_active", "ehr_transfer"));
}

TEST_F(Dispatcher, UnknownNamesGetTheFrameworksNotFound) {
  rig.start({.gate = false});
  // Names are matched exactly, case included. With the gate off, logout gets the not-found text,
  // whereas behind the permission layer it is refused before the dispatcher is asked.
  EXPECT_EQ(show(rig.call("Get_settings")), "error command Get_settings not found");
  EXPECT_EQ(show(rig.call("logout")), "error command logout not found");
}

TEST(MissingState, CoreCommandsFailTheirLookupFirst) {
  App rig;
  // No controller is registered, so the lookup of `core` has to fail for each command that takes
  // it.
  rig.start({.gate = false, .controller = false});
  for (const auto& info : command_table()) {
    if (!info.takes_core) continue;
    // Even with arguments that could not be read: the state comes first.
    auto got = rig.call(std::string(info.name), parse("5"));
    // The arguments are a bare 5, which holds no keys. A handler that read its arguments before
    // the state would answer with a missing key for commands such as set_settings, and this
    // comparison would fail.
    EXPECT_EQ(show(got), show(err(fmt::format("state not managed for field `core` on command `{}`: it must be "
                                              "registered with manage() before use",
                                              info.name))))
        << info.name;
  }
  // A command that does not take the controller still works without it.
  EXPECT_EQ(show(rig.call("describe_hotkey", parse(R"({"hotkey":"mouse:4"})"))), R"(ok "Musknapp 4")");
}

TEST_F(Dispatcher, GetProfileAnswersTheFailuresOwnMessage) {
  // Points the account service at port 1 of this machine, where no service is expected to answer,
  // so the connection itself fails.
  rig.env->set("MORVANE_ACCOUNT_URL", "http://127.0.0.1:1");
  rig.start({.gate = false});
  // Without a stored token the command answers "not logged in", as in the table of good arguments,
  // and would not get as far as the connection.
  ASSERT_TRUE(auth::store_token(*rig.controller->auth, auth::access_token_key, "tok"));
  EXPECT_EQ(show(rig.call("get_profile")), "error cannot reach the account service");
}

TEST_F(Dispatcher, RestartAppNeverAnswers) {
  rig.start({.gate = false});
  auto pending = rig.send("main", "restart_app");
  // Waits for the run to end with exit code 0. The loop is then joined before relaunches is read,
  // so the count is final and one restart gives exactly one relaunch.
  EXPECT_EQ(rig.exit_code.get_future().get(), 0);
  rig.loop.join();
  EXPECT_EQ(rig.relaunches.load(), 1);
  // The run is over at this point, so an answer still missing after 50 ms is not merely late: the
  // page that asked for the restart gets none.
  EXPECT_NE(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
}

TEST_F(Dispatcher, ShellReloadReportsTheFrameworksError) {
  rig.start({.gate = false});
  // Makes the host's eval fail with this text. The command reloads the view by running a script in
  // it, so the text comes back behind the command's own prefix.
  rig.host->fail("eval", "the view is gone");
  EXPECT_EQ(show(rig.call("shell_reload_morvane")), "error reloading Morvane: the view is gone");
}

TEST_F(Dispatcher, AppInfoShowsTheUpdateThatWaits) {
  // The hook supplies the version that waits. In the other tests, which leave it alone,
  // updateReady is null.
  rig.command_env.update_ready = [] { return std::optional<std::string>("0.4.0"); };
  rig.start({.gate = false});
  EXPECT_EQ(show(rig.call("app_info")), R"(ok {"version":"0.3.2","updateReady":"0.4.0"})");
}

TEST_F(Dispatcher, AuthWebSessionHandsOnOnlyTheWebAppsReport) {
  std::vector<std::string> reports;
  // The mutex guards reports because the hook may be called on a different thread from the one
  // that reads the list at the end.
  std::mutex mu;
  rig.command_env.web_session.report = [&](ControllerRef, bool logged_in, std::optional<std::string> email) {
    std::lock_guard lock(mu);
    reports.push_back(fmt::format("{} {}", logged_in, email.value_or("-")));
  };
  rig.start({.gate = false});
  EXPECT_EQ(show(rig.call("morvane", "auth_web_session", parse(R"({"loggedIn":true,"email":"a@b.test"})"))), "ok null");
  // An email of null and one left out mean the same to the hook: both arrive as an empty optional
  // and are recorded as "-".
  EXPECT_EQ(show(rig.call("morvane", "auth_web_session", parse(R"({"loggedIn":false,"email":null})"))), "ok null");
  EXPECT_EQ(show(rig.call("morvane", "auth_web_session", parse(R"({"loggedIn":false})"))), "ok null");
  // The local page, even with the permission layer out of the way.
  EXPECT_EQ(show(rig.call("main", "auth_web_session", parse(R"({"loggedIn":true})"))),
            "error not allowed from this window");
  std::lock_guard lock(mu);
  // Three entries for four calls: the one from the main window was turned down by the command
  // itself and did not reach the hook.
  EXPECT_THAT(reports, ElementsAre("true a@b.test", "false -", "false -"));
}

TEST(WebAppView, IsTheViewLabelAndTheConfiguredOrigin) {
  WebSession s;
  s.web_app_origin = [] { return std::optional<std::string>("https://app.morvane.test"); };
  EXPECT_TRUE(is_web_app_view(s, "morvane", "https://app.morvane.test/x"));
  // Origins are compared by their parts and not as text: the host ignores case and 443 is the
  // default port of https, so this is the configured origin.
  EXPECT_TRUE(is_web_app_view(s, "morvane", "https://APP.morvane.test:443/"));
  EXPECT_FALSE(is_web_app_view(s, "main", "https://app.morvane.test/x"));
  EXPECT_FALSE(is_web_app_view(s, "morvane", "https://login.other.test/"));
  // The configured origin is a prefix of this address, but the host goes on after it. Comparing
  // just the start of the text would accept it.
  EXPECT_FALSE(is_web_app_view(s, "morvane", "https://app.morvane.test.evil.test/"));
  EXPECT_FALSE(is_web_app_view(s, "morvane", ""));
  // With no origin configured, no page counts as the web app, not even one with the right label.
  EXPECT_FALSE(is_web_app_view(WebSession{}, "morvane", "https://app.morvane.test/x"));
}

// ---- the permission layer in front of the dispatcher ---------------------------------------

TEST(Refusals, EachCallerReachesOnlyItsCommands) {
  // Two applications run with the gate on. In foreign the view has the same label, "morvane", but
  // shows a page of another origin, so label and origin are tested apart.
  App rig;
  rig.start();
  App foreign;
  foreign.start({.web_url = "https://login.other.test/authorize"});
  for (const auto& c : manifest::declared_commands()) {
    const std::string name(c.name);
    const std::string refusal = "Command " + name + " not allowed by ACL";
    struct Caller {
      App* app;
      const char* view;
      bool allowed;
    };
    // Who may call what is taken from the manifest's own flags, so a new command is covered as
    // soon as it is declared. The foreign page is refused for all of them, including those the web
    // app may call.
    const Caller callers[] = {
        {&rig, "main", c.local_windows}, {&rig, "overlay", c.local_windows}, {&rig, "morvane", c.web_app},
        {&foreign, "morvane", false}};
    for (const auto& caller : callers) {
      if (caller.allowed && name == "restart_app") continue;  // it would end the run
      auto got = caller.app->call(caller.view, name, json::Value::object());
      // The calls carry no arguments, so an allowed one often fails with an argument error. That
      // still shows it passed the permission layer, which is why the test asks only that the text
      // is not the refusal.
      if (caller.allowed) {
        EXPECT_NE(show(got), show(err(refusal))) << name << " from " << caller.view;
      } else {
        EXPECT_EQ(show(got), show(err(refusal))) << name << " from " << caller.view;
      }
    }
  }
  // Allowed calls to open_url lacked their url, and the others were refused, so no address may
  // have been opened.
  EXPECT_THAT(rig.shell->opened_urls(), IsEmpty());
}

TEST(Refusals, RefusedCallsChangeNothing) {
  App rig;
  rig.start();
  auto before = rig.call("get_settings");
  EXPECT_EQ(show(rig.call("morvane", "open_url", parse(R"({"url":"https://evil.test/"})"))),
            "error Command open_url not allowed by ACL");
  EXPECT_EQ(show(rig.call("overlay", "auth_web_session", parse(R"({"loggedIn":false})"))),
            "error Command auth_web_session not allowed by ACL");
  // The one allowed call of the three. Its answer is the full settings record, so just the leading
  // "ok " is compared.
  EXPECT_EQ(show(rig.call("morvane", "set_settings", parse(R"({"settings":{"micGain":2.0}})"))).substr(0, 3), "ok ");
  auto after = rig.call("get_settings");
  // Shows that get_settings does notice a change, made here by the allowed call. The refused
  // open_url is checked on the shell instead, which must have opened nothing.
  EXPECT_NE(show(before), show(after)) << "the web app may change settings";
  EXPECT_THAT(rig.shell->opened_urls(), IsEmpty());
}

}  // namespace
}  // namespace morvane::commands::testing
