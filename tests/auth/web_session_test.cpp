// Sign-in that follows the web app's session: the decision on a report, the cool-down after a
// failed attempt, the busy flag, and the sign-in, switch and sign-out tasks against the
// account-service peer on loopback, with the web-app view on the headless window host (its URL
// and the scripts it was given are modelled) and time on the manual clock.

#include <gmock/gmock.h>

#include <thread>

#include "auth/fixture.hpp"
#include "auth/web_session.hpp"
#include "base/log.hpp"
#include "framework/app.hpp"
#include "framework/sim/host.hpp"
#include "framework/web_app_window.hpp"
#include "peers/account_service/account_service.hpp"

namespace morvane::auth::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Written without a trailing slash, as the activation script compares it with location.origin. The
// headless host only models the view's URL, so nothing needs to listen on this port; the account
// service has an address of its own.
constexpr std::string_view origin = "http://127.0.0.1:4801";
// The defaults make answered(500) a bare status with an empty body that is labelled JSON.
peers::Reply answered(int status, std::string body = "", std::string type = "application/json") {
  peers::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// After a sign-out the text members stay present as empty strings, not null, and the members keep
// this order because the tests compare compact text.
constexpr std::string_view signed_out_status = R"({"loggedIn":false,"email":"","org":"","plan":""})";

// ---- the decision table ---------------------------------------------------------------------

TEST(WebSessionDecision, FirstMatchingRowDecides) {
  using A = WebSessionAction;
  struct Row {
    const char* what;
    bool web_logged_in;
    // No value means the report carried no e-mail, which is decided differently from an empty one.
    std::optional<std::string> web_email;
    bool desktop_logged_in;
    std::string desktop_email;
    // No value means the report calls for no action.
    std::optional<A> expected;
  };
  const Row rows[] = {
      {"both signed out", false, "a@x.se", false, "a@x.se", std::nullopt},
      {"web signed out, desktop in", false, std::nullopt, true, "a@x.se", A::SignOut},
      {"web signed out, other e-mail", false, "b@x.se", true, "a@x.se", A::SignOut},
      {"web in, desktop out", true, "a@x.se", false, "", A::SignIn},
      {"web in without e-mail, desktop out", true, std::nullopt, false, "a@x.se", A::SignIn},
      {"web e-mail null", true, std::nullopt, true, "a@x.se", std::nullopt},
      {"desktop e-mail empty", true, "b@x.se", true, "", std::nullopt},
      {"same e-mail", true, "a@x.se", true, "a@x.se", std::nullopt},
      {"ASCII case and blanks", true, " \tDr.A@X.SE\u00a0", true, "dr.a@x.se\u2003", std::nullopt},
      {"non-ASCII case differs", true, "\u00c5sa@x.se", true, "\u00e5sa@x.se", A::SwitchAccount},
      {"another account", true, "b@x.se", true, "a@x.se", A::SwitchAccount},
      {"web e-mail empty", true, "", true, "a@x.se", A::SwitchAccount},
      {"web e-mail blank", true, " \u00a0", true, "a@x.se", A::SwitchAccount},
      // Emptiness is judged as stored: blanks alone are an e-mail, compared after trimming.
      {"desktop e-mail blank, web other", true, "b@x.se", true, "  ", A::SwitchAccount},
      {"desktop e-mail blank, web empty", true, "", true, "  ", std::nullopt},
  };
  for (const auto& r : rows) {
    AuthStatus desktop{r.desktop_logged_in, r.desktop_email, "", ""};
    EXPECT_EQ(decide_web_session(r.web_logged_in, r.web_email, desktop), r.expected) << r.what;
  }
}

TEST(WebSessionDecision, TheActivationScriptCarriesTheCodeAsAStringAndChecksThePagesOrigin) {
  EXPECT_EQ(activation_script("https://app.morvane.ai", "AB12-CD"),
            R"(location.origin === "https://app.morvane.ai" && window.morvaneDesktop && )"
            R"(window.morvaneDesktop.__activate("AB12-CD");)");
  // The quote inside the code comes out escaped, so the rest of the text stays within the string
  // argument and alert does not become a statement of its own.
  EXPECT_EQ(activation_script("https://app.morvane.ai", "x\");alert(1);//"),
            R"(location.origin === "https://app.morvane.ai" && window.morvaneDesktop && )"
            R"(window.morvaneDesktop.__activate("x\");alert(1);//");)");
}

TEST(WebSessionDecision, TheBusyFlagIsOneClaimAtATime) {
  WebSessionState state;
  auto first = state.try_claim();
  ASSERT_TRUE(first);
  EXPECT_TRUE(state.busy());
  EXPECT_FALSE(state.try_claim());
  {
    // The claim now belongs to moved, and first holds an empty one whose destruction must not
    // lower the flag. The flag drops when moved goes at the end of this block.
    auto moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(state.busy()) << "a moved-from claim releases nothing";
  }
  EXPECT_FALSE(state.busy());
  EXPECT_TRUE(state.try_claim());
}

TEST(WebSessionDecision, AProfileFillsTheCacheFromItsTextMembers) {
  auto cache = profile_cache_from(*json::parse(
      R"({"email":"dr@x.se","org":"Kliniken","plan":"team","endpoint":"wss://gw.x.se/v1/stream","extra":1})"));
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, (ProfileCache{"dr@x.se", "Kliniken", "team", "wss://gw.x.se/v1/stream"}));
  // Null, a number and an absent member all become an empty string, so org, plan and endpoint are
  // empty here while the e-mail is kept. Only a profile that is not an object is refused as a
  // whole, as the array below shows.
  cache = profile_cache_from(*json::parse(R"({"email":"dr@x.se","org":null,"plan":7})"));
  ASSERT_TRUE(cache);
  EXPECT_EQ(*cache, (ProfileCache{"dr@x.se", "", "", ""}));
  EXPECT_FALSE(profile_cache_from(*json::parse(R"(["dr@x.se"])")));
}

// ---- the task ---------------------------------------------------------------------------------

class WebSession : public AuthTest {
 public:
  // The state is built on the peer's address first, then the app and its view, and the loop thread
  // starts last, when all it uses is in place. The loop has a thread of its own so that the test
  // body stays free to move the clock and look at the results.
  WebSession() {
    build_state(peer.base_url());
    framework::Builder builder;
    builder.runtime_threads(2, 1);
    auto built = builder.build(framework::Context{}, host);
    EXPECT_TRUE(built) << built.error().full();
    app.emplace(std::move(*built));
    EXPECT_TRUE(framework::testing::open_main_with_web_app_view(app->handle(), std::string(origin) + "/notes"));
    loop = std::thread([this] { app->run(nullptr); });
  }
  // The order matters: the task ends first, then the app is told to exit, then the loop thread is
  // joined. A std::thread destroyed while still joinable would end the process.
  ~WebSession() override {
    // Nothing may still run against the state when it goes: an attempt still waiting for its
    // confirmation runs into its 60-second limit.
    for (int i = 0; i < 2000 && sessions->busy(); ++i) {
      // A task asleep on the manual clock wakes only when time is moved; with nobody asleep it is
      // busy with real work, such as a request, and needs real time. An unconfirmed attempt takes
      // about 30 of these 2-second steps to reach its limit.
      if (clock->pending() > 0) {
        clock->advance(device_poll_interval);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    app->handle().exit(0);
    loop.join();
  }

  // Put together anew for each use from the fixture's shared parts, so that successive reports see
  // the same clock, busy flag and failure time.
  WebSessionContext context() {
    return WebSessionContext{*state, clock, app->handle(), std::string(origin), sessions, nullptr};
  }
  // The decision and the claim are made before this returns, so busy() right afterwards tells
  // whether a task was started. The task itself runs on, and the helpers below wait for its
  // stages.
  void report(bool logged_in, std::optional<std::string> email) { auth_web_session(context(), logged_in, email); }

  // Real-time wait for a condition the task brings about.
  static bool eventually(const std::function<bool()>& done) {
    // Up to 1000 looks 10 ms apart, about ten seconds in all. This is real time and does not move
    // the manual clock.
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // A last look, for a condition that came true during the final sleep.
    return done();
  }
  // Until the running task (if any) has ended.
  bool settle() { return eventually([&] { return !sessions->busy(); }); }
  // The task sleeps before its next poll: let 2 seconds pass and wait for that poll's answer.
  void next_poll() {
    // Counted before the clock moves; a quick poll could otherwise be part of the starting number,
    // and the wait below would look for one more that never comes.
    const auto polls = peer.count("POST", "/v1/device/poll");
    // The task must already be asleep when time moves. If the clock advanced first, the sleep
    // would start from the later time and nothing would wake it.
    ASSERT_TRUE(clock->wait_for_pending(1));
    clock->advance(device_poll_interval);
    ASSERT_TRUE(eventually([&] { return peer.count("POST", "/v1/device/poll") > polls; }));
  }
  // Until the task hands a code to the view and sleeps before its first poll.
  void until_activation_asked() {
    // Waits for the list to be non-empty and does not clear it, so this marks only the first
    // activation in a test. An ASSERT_ that fails here ends this helper, not the test that called
    // it.
    ASSERT_TRUE(eventually([&] { return !scripts().empty(); }));
    ASSERT_TRUE(clock->wait_for_pending(1));
  }

  // A view that does not exist gives an empty list, so the polling helpers can call this at any
  // stage.
  std::vector<std::string> scripts() const { return host->webview("morvane") ? host->webview("morvane")->scripts : std::vector<std::string>{}; }
  // Keeps the order of sending and drops other events, so a test can compare the whole sequence
  // the view was shown.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : host->events("morvane")) {
      if (e.name == auth_status_event) out.push_back(json::to_compact(e.payload));
    }
    return out;
  }
  // Selects by target and not by level: a record of another level under the same target would be
  // listed as well, with its level in front.
  std::vector<std::string> warnings_and_infos() const {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.target == websession_target) out.push_back(fmt::format("{} {}", log::level_name(r.level), r.text));
    }
    return out;
  }
  // Puts the service, the token store and the account cache in agreement without a sign-in of any
  // kind. It sends no request and no status event, so tests can compare the full lists of both
  // afterwards.
  void sign_in_as(std::string token, ProfileCache cache) {
    peer.accept_token(token);
    ASSERT_TRUE(store_token(*state, access_token_key, token));
    save_auth_cache(*state, std::move(cache));
  }
  // The doubled braces are literal ones for fmt. The values go in unescaped, so they must not hold
  // a quote or a backslash.
  std::string profile_of(std::string_view email, std::string_view org) {
    return fmt::format(R"({{"email":"{}","org":"{}","plan":"pro","endpoint":""}})", email, org);
  }

  // Members are destroyed in reverse order: the loop and the app go first, then the host, the flag
  // and the clock, and the peer and this capture last. What the app uses therefore outlives it,
  // and logging is captured from before the app is built until after it is gone.
  log::Capture logs;
  peers::AccountService peer;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<WebSessionState> sessions = std::make_shared<WebSessionState>();
  std::shared_ptr<framework::SimWindowHost> host = std::make_shared<framework::SimWindowHost>();
  // Optional because the app is built in the constructor's body, once the state and the host are
  // ready.
  std::optional<framework::App> app;
  std::thread loop;
};

TEST_F(WebSession, SignInHandsTheCodeToTheViewPollsEveryTwoSecondsAndFillsTheAccountCache) {
  report(true, "dr@x.se");
  until_activation_asked();
  auto code = peer.last_user_code();
  ASSERT_TRUE(code);
  EXPECT_THAT(scripts(), ElementsAre(activation_script(origin, *code)));
  EXPECT_EQ(peer.count("POST", "/v1/device/poll"), 0u) << "the first poll comes 2 seconds after the activation";
  const auto asked_at = clock->now();

  next_poll();  // pending
  EXPECT_TRUE(sessions->busy());
  // Set before the confirmation, because the task asks for the profile as soon as a poll has
  // brought it the token.
  peer.set_profile_for("access-dr", profile_of("dr@x.se", "Kliniken"));
  ASSERT_TRUE(peer.confirm(*code, "access-dr"));
  next_poll();  // ok
  ASSERT_TRUE(settle());
  // Only next_poll moves the clock here, so two polls at 2 seconds each make exactly 4 seconds
  // since the activation.
  EXPECT_EQ(clock->now() - asked_at, 4s);

  EXPECT_EQ(read_access_token(*state), "access-dr");
  EXPECT_EQ(state->profile_cache.get(), (ProfileCache{"dr@x.se", "Kliniken", "pro", ""}));
  EXPECT_THAT(read(state->auth_cache_path).value_or(""), HasSubstr(R"("email": "dr@x.se")"));
  // One event for the whole sign-in, sent with the profile's data already filled in; the endpoint
  // is cached but not shown to the pages.
  EXPECT_THAT(statuses(), ElementsAre(R"({"loggedIn":true,"email":"dr@x.se","org":"Kliniken","plan":"pro"})"));
  EXPECT_THAT(warnings_and_infos(), ElementsAre("INFO dictation signed in through the web app"));
  EXPECT_EQ(sessions->last_failure(), std::nullopt);
  // Signed in as the same account: later reports change nothing.
  report(true, " DR@x.se");
  EXPECT_FALSE(sessions->busy());
  EXPECT_EQ(peer.count("POST", "/v1/device/start"), 1u);
}

// One failed attempt: what is set up before the report, what happens once the view was asked
// for the activation (none: the attempt fails before), and its log line ("{peer}" stands for
// the service's address).
struct FailureCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and has to be unique.
  const char* name;
  std::function<void(WebSession&)> before;
  std::function<void(WebSession&)> during;
  // Compared as a beginning, so text after it does not fail the test.
  std::string line;
};

class WebSessionFailure : public WebSession, public ::testing::WithParamInterface<FailureCase> {
 public:
  // The steps take the fixture as an argument because these cases are made before any fixture
  // exists; the peer's address is unknown then too, hence the placeholder. ViewOnAnotherPort
  // differs from the right origin only in 4802 against 4801, so the check has to include the port.
  static std::vector<FailureCase> cases() {
    return {
        {"DeviceStartRefused", [](WebSession& t) { t.peer.script_once("POST", "/v1/device/start", answered(500)); },
         nullptr,
         "WARN dictation sign-in: device start failed: device/start failed: HTTP status 500 for url "
         "({peer}/v1/device/start)"},
        {"DeviceStartUnreadable",
         [](WebSession& t) { t.peer.script_once("POST", "/v1/device/start", answered(200, R"({"deviceCode":"d"})")); },
         nullptr, "WARN dictation sign-in: device start failed: invalid device/start response: missing field `userCode`"},
        {"NoWebAppView", [](WebSession& t) { t.host->destroy("main"); }, nullptr,
         "WARN dictation sign-in: the Morvane webview is missing"},
        {"ViewOnAnotherSite",
         [](WebSession& t) { ASSERT_TRUE(t.app->handle().get_webview("morvane")->navigate("https://login.other.test/")); },
         nullptr, "WARN dictation sign-in: the web app is not on its own origin"},
        {"ViewOnAnotherPort",
         [](WebSession& t) { ASSERT_TRUE(t.app->handle().get_webview("morvane")->navigate("http://127.0.0.1:4802/")); },
         nullptr, "WARN dictation sign-in: the web app is not on its own origin"},
        {"ViewUrlUnreadable", [](WebSession& t) { t.host->fail("url", "the view is gone"); }, nullptr,
         "WARN dictation sign-in: the web app is not on its own origin"},
        {"ScriptRefused", [](WebSession& t) { t.host->fail("eval", "the page is gone"); }, nullptr,
         "WARN dictation sign-in: asking the web app to activate: the page is gone"},
        {"CodeExpired", nullptr,
         [](WebSession& t) {
           // Expired before the clock moves, so the first poll already gets the final answer and
           // the attempt ends after 2 seconds instead of 60.
           t.peer.expire(*t.peer.last_user_code());
           t.next_poll();
         },
         "WARN dictation sign-in: the web app did not confirm the device"},
        {"PollAnswered404", nullptr,
         [](WebSession& t) {
           // A 404 ends the attempt like an expired code, whereas a poll answer that cannot be
           // read lets the polling go on.
           t.peer.script_once("POST", "/v1/device/poll", answered(404));
           t.next_poll();
         },
         "WARN dictation sign-in: the web app did not confirm the device"},
    };
  }
};

TEST_P(WebSessionFailure, LogsItsLineAndStartsTheCoolDown) {
  const auto& c = GetParam();
  if (c.before) c.before(*this);
  report(true, "dr@x.se");
  // Without a step here the attempt ends before it sleeps for a poll, so waiting for the
  // activation would only run into the time limit.
  if (c.during) {
    until_activation_asked();
    c.during(*this);
  }
  ASSERT_TRUE(settle());
  auto line = c.line;
  // The 6 is the length of "{peer}". Lines without the placeholder stay as they are.
  if (auto at = line.find("{peer}"); at != std::string::npos) line.replace(at, 6, peer.base_url());
  auto lines = warnings_and_infos();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::StartsWith(line));
  // The clock has not moved since the attempt ended, so the time noted must equal the present one
  // exactly.
  EXPECT_EQ(sessions->last_failure(), clock->now());
  EXPECT_EQ(read_access_token(*state), std::nullopt);
  EXPECT_TRUE(statuses().empty());
  // Within the cool-down a new report starts nothing.
  const auto starts = peer.count("POST", "/v1/device/start");
  report(true, "dr@x.se");
  EXPECT_FALSE(sessions->busy());
  EXPECT_EQ(peer.count("POST", "/v1/device/start"), starts);
}

INSTANTIATE_TEST_SUITE_P(EachWay, WebSessionFailure, ::testing::ValuesIn(WebSessionFailure::cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSession, WithoutConfirmationTheAttemptEndsAfterSixtySecondsAndThirtyPolls) {
  report(true, "dr@x.se");
  until_activation_asked();
  // 30 polls at 2 seconds reach the 60-second limit. The poll due at exactly 60 seconds is still
  // sent, and no further one follows.
  for (int i = 0; i < 30; ++i) next_poll();
  ASSERT_TRUE(settle());
  EXPECT_EQ(peer.count("POST", "/v1/device/poll"), 30u);
  EXPECT_THAT(warnings_and_infos(), ElementsAre("WARN dictation sign-in: the web app did not confirm the device"));
  EXPECT_EQ(sessions->last_failure(), clock->now());
}

TEST_F(WebSession, AFailedPollIsLoggedAndThePollingGoesOnWithoutAFailure) {
  report(true, "dr@x.se");
  until_activation_asked();
  // The status is 200 but the body is not JSON, so the request succeeds and only the reading of
  // its answer fails.
  peer.script_once("POST", "/v1/device/poll", answered(200, "<html>busy</html>", "text/html"));
  next_poll();
  // Waits until the task sleeps again. Checked sooner, busy() could be true merely because the
  // task had not yet handled the answer.
  ASSERT_TRUE(clock->wait_for_pending(1));
  EXPECT_TRUE(sessions->busy());
  peer.confirm(*peer.last_user_code(), "access-dr");
  next_poll();
  ASSERT_TRUE(settle());
  EXPECT_THAT(warnings_and_infos(),
              ElementsAre("WARN dictation sign-in: poll failed: invalid poll response: expected value at line 1 column 1",
                          "INFO dictation signed in through the web app"));
  EXPECT_EQ(sessions->last_failure(), std::nullopt);
  EXPECT_EQ(read_access_token(*state), "access-dr");
}

TEST_F(WebSession, AfterAFailureSignInWaitsSixtySecondsButSignOutDoesNot) {
  peer.script_once("POST", "/v1/device/start", answered(503));
  report(true, "dr@x.se");
  ASSERT_TRUE(settle());
  ASSERT_TRUE(sessions->last_failure());

  // One second short of the limit; the clock last stood at the moment of the failure.
  clock->advance(59s);
  report(true, "dr@x.se");
  EXPECT_FALSE(sessions->busy());
  EXPECT_EQ(peer.count("POST", "/v1/device/start"), 1u) << "ignored within the cool-down";

  // A sign-out report within the cool-down is carried out.
  sign_in_as("access-old", {"old@x.se", "Gamla kliniken", "pro", ""});
  report(false, std::nullopt);
  ASSERT_TRUE(settle());
  EXPECT_EQ(read_access_token(*state), std::nullopt);
  EXPECT_FALSE(peer.token_valid("access-old")) << "the logout request reached the service";
  EXPECT_EQ(state->profile_cache.get(), ProfileCache{});
  EXPECT_THAT(statuses(), ElementsAre(signed_out_status));
  // Only the last line is compared, as the failed start has already logged a warning before it.
  EXPECT_EQ(warnings_and_infos().back(), "INFO dictation signed out: the web app is signed out");

  // 59 + 1 = 60 seconds: the cool-down is over at the limit itself. It still counts from the
  // failed start, so the sign-out in between has not renewed it.
  clock->advance(1s);
  report(true, "dr@x.se");
  // Waits for the request and not for the end of the task, which now goes on to wait for a
  // confirmation; the fixture's destructor takes it to its limit.
  EXPECT_TRUE(eventually([&] { return peer.count("POST", "/v1/device/start") == 2; })) << "60 s after the failure";
}

TEST_F(WebSession, AFailedLogoutStillSignsOut) {
  sign_in_as("access-old", {"old@x.se", "", "", ""});
  // The service refuses the logout, but the desktop still has to forget its token and its account
  // and tell the pages. Otherwise it would stay signed in after the web app had signed out.
  peer.script_once("POST", "/v1/session/logout", answered(500));
  report(false, "old@x.se");
  ASSERT_TRUE(settle());
  EXPECT_EQ(peer.count("POST", "/v1/session/logout"), 1u);
  EXPECT_EQ(read_access_token(*state), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(state->auth_cache_path));
  EXPECT_THAT(statuses(), ElementsAre(signed_out_status));
}

TEST_F(WebSession, ReportsWhileATaskRunsAreDroppedEvenASignOut) {
  report(true, "dr@x.se");
  until_activation_asked();
  // The desktop got signed in some other way meanwhile: a signed-out report would sign it out,
  // but an attempt is running.
  sign_in_as("access-other", {"other@x.se", "", "", ""});
  report(false, std::nullopt);
  report(true, "third@x.se");
  EXPECT_EQ(peer.count("POST", "/v1/session/logout"), 0u);
  EXPECT_EQ(peer.count("POST", "/v1/device/start"), 1u);
  EXPECT_EQ(read_access_token(*state), "access-other");

  // The quickest way to end the running attempt. The cool-down that follows does not hold back the
  // sign-out below.
  peer.expire(*peer.last_user_code());
  next_poll();
  ASSERT_TRUE(settle());
  // Decided afresh once the attempt is over.
  report(false, std::nullopt);
  ASSERT_TRUE(settle());
  // One logout in all: the report dropped during the attempt was not kept for later.
  EXPECT_EQ(peer.count("POST", "/v1/session/logout"), 1u);
  EXPECT_EQ(read_access_token(*state), std::nullopt);
}

TEST_F(WebSession, AnAccountSwitchShowsThePagesTheSignedOutDesktopBeforeTheNewDeviceStarts) {
  sign_in_as("access-a", {"a@x.se", "Kliniken A", "pro", ""});
  // What the pages had been sent when the new device code was asked for.
  std::atomic<std::size_t> statuses_at_start{99};
  peer.route("POST", "/v1/device/start", [&](const peers::RecordedRequest&) {
    statuses_at_start = statuses().size();
    return answered(200, R"({"deviceCode":"dev-b","userCode":"CODE-B","verificationUri":"x"})");
  });
  report(true, "b@x.se");
  until_activation_asked();
  // Exactly one status had gone out when the new code was asked for, so the pages saw the
  // signed-out state first. Had the sign-out been announced later, this would be 0.
  EXPECT_EQ(statuses_at_start.load(), 1u);
  EXPECT_THAT(statuses(), ElementsAre(signed_out_status));
  EXPECT_EQ(read_access_token(*state), std::nullopt);
  EXPECT_FALSE(peer.token_valid("access-a"));
  std::vector<std::string> order;
  for (const auto& r : peer.requests()) order.push_back(r.method + " " + r.path);
  // The whole list is compared: the old session ends before the new device starts, and no poll has
  // gone out because the clock has not moved.
  EXPECT_THAT(order, ElementsAre("POST /v1/session/logout", "POST /v1/device/start"));
  EXPECT_THAT(scripts(), ElementsAre(activation_script(origin, "CODE-B")));

  // The code CODE-B came from the route above and not from the peer's own device start, so the
  // poll's answer has to be scripted too. For the same reason the token must be made known to the
  // peer by hand.
  peer.script_once("POST", "/v1/device/poll", answered(200, R"({"status":"ok","accessToken":"access-b"})"));
  peer.accept_token("access-b");
  peer.set_profile_for("access-b", profile_of("b@x.se", "Kliniken B"));
  next_poll();
  ASSERT_TRUE(settle());
  EXPECT_THAT(statuses(), ElementsAre(signed_out_status,
                                      R"({"loggedIn":true,"email":"b@x.se","org":"Kliniken B","plan":"pro"})"));
  EXPECT_THAT(warnings_and_infos(), ElementsAre("INFO dictation signed in through the web app"));
}

TEST_F(WebSession, AFailedSwitchLeavesTheDesktopSignedOut) {
  sign_in_as("access-a", {"a@x.se", "", "", ""});
  peer.script_once("POST", "/v1/device/start", answered(500));
  report(true, "b@x.se");
  ASSERT_TRUE(settle());
  // The old account is not brought back when the new sign-in fails, as its session was ended
  // before the attempt began.
  EXPECT_EQ(read_access_token(*state), std::nullopt);
  EXPECT_THAT(statuses(), ElementsAre(signed_out_status));
  ASSERT_TRUE(sessions->last_failure());
  // The web app still reports b@x.se: the desktop is signed out now, so that is a sign-in, and
  // within the cool-down it waits.
  report(true, "b@x.se");
  EXPECT_EQ(peer.count("POST", "/v1/device/start"), 1u);
}

TEST_F(WebSession, NothingToDoStartsNoTask) {
  report(false, std::nullopt);
  report(false, "a@x.se");
  EXPECT_FALSE(sessions->busy());
  // Signed in by its token but with no e-mail in the cache: there is nothing to compare, so
  // another address from the web app is not taken for a switch.
  sign_in_as("access-a", {"", "", "", ""});
  report(true, "b@x.se");  // no desktop e-mail: no switch
  report(true, std::nullopt);
  EXPECT_FALSE(sessions->busy());
  // Covers all the reports above at once, since the peer lists every request it received, the
  // logout included.
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(WebSession, TheBusyFlagDropsWhenTheTaskIsDroppedWhileItRunsOrBeforeItStarts) {
  auto claim = sessions->try_claim();
  ASSERT_TRUE(claim);
  // Spawned by hand and not through a report, because the test needs the handle to abort the task.
  // The claim moves into the task and is given back when the task is destroyed, however it ends.
  auto handle = app->handle().spawn(web_session_task(context(), WebSessionAction::SignIn, std::move(*claim)));
  until_activation_asked();
  EXPECT_TRUE(sessions->busy());
  // The task is asleep before its first poll here, so it is cut off in the middle and does not
  // reach its own end.
  handle.abort();
  ASSERT_TRUE(settle());
  EXPECT_EQ(sessions->last_failure(), std::nullopt) << "a dropped attempt is not a failed one";

  auto second = sessions->try_claim();
  ASSERT_TRUE(second);
  {
    // Made but never spawned. The task object owns the claim all the same, so the flag is up now
    // and drops at the closing brace.
    auto never_started = web_session_task(context(), WebSessionAction::SignOut, std::move(*second));
    EXPECT_TRUE(sessions->busy());
  }
  EXPECT_FALSE(sessions->busy());
  EXPECT_TRUE(sessions->try_claim());
}

TEST_F(WebSession, AnApplicationsOwnStateTakesThePlaceOfTheProcesssOne) {
  // These are pointers, so the check is for the very same object: without a state of its own, an
  // application shares the busy flag and the failure time of the process.
  EXPECT_EQ(web_session_state(app->handle()), process_web_session_state());
  auto own = std::make_shared<WebSessionState>();
  // From here on lookups through this application's handle find its own state, which keeps its
  // claims and cool-down apart from the shared one.
  app->handle().manage(own);
  EXPECT_EQ(web_session_state(app->handle()), own);
}

TEST_F(WebSession, AtStartASignedInDesktopTakesItsAccountFromTheProfile) {
  std::vector<std::string> sent;
  // Takes the place of the window events, so what is sent lands in this list and not in the
  // host's.
  EmitFn emit = [&](std::string_view event, const json::Value& payload) {
    sent.push_back(fmt::format("{} {}", event, json::to_compact(payload)));
  };
  run(refresh_account_at_start(*state, emit));
  EXPECT_TRUE(peer.requests().empty()) << "signed out: no request";

  // The cached organisation differs from the profile set next, and that one difference is enough
  // to renew the cache and send a status.
  sign_in_as("access-a", {"a@x.se", "Gammalt namn", "pro", ""});
  peer.set_profile_for("access-a", profile_of("a@x.se", "Kliniken A"));
  run(refresh_account_at_start(*state, emit));
  EXPECT_EQ(state->profile_cache.get(), (ProfileCache{"a@x.se", "Kliniken A", "pro", ""}));
  // The file and the memory have to agree; with only the memory renewed, the next start would load
  // the old name again.
  EXPECT_EQ(load_profile_cache(state->auth_cache_path), state->profile_cache.get());
  EXPECT_THAT(sent, ElementsAre(R"(auth://status {"loggedIn":true,"email":"a@x.se","org":"Kliniken A","plan":"pro"})"));

  // The profile now equals the cache, so the pages are not told a second time.
  run(refresh_account_at_start(*state, emit));
  EXPECT_EQ(sent.size(), 1u) << "unchanged: nothing sent again";

  // A profile that cannot be had leaves the cache as it is.
  peer.script_once("GET", "/v1/profile", answered(500));
  run(refresh_account_at_start(*state, emit));
  EXPECT_EQ(state->profile_cache.get().org, "Kliniken A");
  EXPECT_TRUE(logs.contains("the account cache was not refreshed: profile lookup failed"));
}

}  // namespace
}  // namespace morvane::auth::testing
