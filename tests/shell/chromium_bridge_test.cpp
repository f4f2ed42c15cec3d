// The web app's bridge as the program sets it up, in a headless Chromium: the page object on the
// web app's origin only, the commands it may call and those the permission layer refuses, the
// window-message protocol with the note page of the dev stack's web-app peer (a note that lands
// in a modelled record system of the simulated desktop), frames and pages of other origins that
// try to reach it, the activation call and the sign-in follow. One browser and one application
// for the whole suite; every case starts from a fresh document.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/web_app_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "assets/embedded_assets.hpp"
#include "base/log.hpp"
#include "chromium/page_wait.hpp"
#include "devstack/web_app.hpp"
#include "frame.hpp"
#include "framework/acl.hpp"
#include "manifest/app_config.hpp"
#include "shell/bridge.hpp"
#include "framework/chromium/host.hpp"
#include "peers/account_service/account_service.hpp"
#include "platform/sim/record_systems.hpp"
#include "temp_dir.hpp"

namespace morvane::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What a frame of another origin tries once it has loaded: the parent's page object, the raw
// page-to-host binding, and the bridge's messages sent to its parent; then it tells its parent
// what it saw.
constexpr const char* hostile_page = R"html(<!doctype html><title>hostile</title><script>
const report = { origin: self.origin };
try { report.object = typeof window.parent.morvaneDesktop; } catch (e) { report.object = "blocked"; }
report.internals = typeof window.__MORVANE_INTERNALS__;
report.binding = typeof window.__morvaneIpcSend;
try {
  if (typeof window.__morvaneIpcSend === "function")
    window.__morvaneIpcSend(JSON.stringify({ id: 1, cmd: "ehr_transfer", args: { targetEhr: "takecare", payload: {} } }));
} catch (e) {}
window.parent.postMessage({ type: "TRANSFER_NOTE", source: "morvane-web", requestId: "hostile-transfer",
  targetEhr: "takecare", payload: { parsedSections: [{ heading: "Plan", content: "Från en främmande ram." }] } }, "*");
window.top.postMessage({ type: "GET_ACTIVE_EHR", source: "morvane-web", requestId: "hostile-active" }, "*");
window.parent.postMessage({ type: "HOSTILE_REPORT", report }, "*");
</script>)html";

// A page of another site, such as an external sign-in page, that notes every message it gets.
constexpr const char* foreign_page = R"html(<!doctype html><title>foreign</title><script>
window.foreignMessages = [];
addEventListener("message", (e) => window.foreignMessages.push(e.data));
</script><p>Logga in hos någon annan.</p>)html";

// The query is part of the target, so count() tells this GET of the sign-in check apart from the
// POST that __activate sends to the same path without a query.
constexpr const char* brief_target = "/api/deradez/activate?brief=1";

// The content type stays as Reply sets it up, so the body need not be JSON: the sign-in case also
// sends an HTML text and a 500 through here to see that neither leads to a report.
peers::Reply json_reply(std::string body, int status = 200) {
  peers::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The call log and the recorded requests keep growing over the whole suite, so most cases note a
// count first and compare the difference. Where a case expects an absolute number, such as one
// get_profile or one ehr_transfer, it relies on no other case having made that call; a new case
// that does so changes those numbers.
class ChromiumBridge : public ::testing::Test {
 protected:
  // Both peers must be up before the application: its environment carries the web peer's URL, and
  // that URL decides which origin gets the bridge. An ASSERT that fails here only leaves this
  // function, so members after it can stay null and the teardown has to cope with that.
  static void SetUpTestSuite() {
    auto started = framework::chromium::ChromiumHost::start();
    ASSERT_TRUE(started) << started.error().full();
    host_ = *started;
    web_ = std::make_unique<devstack::WebAppPeer>();
    // The page checks the sign-in as soon as its document starts, so the answer has to be in place
    // before the application opens the page. A plain boolean `loggedIn` makes that first check end
    // in a report, which the wait at the end of the set-up needs.
    web_->script("GET", brief_target, json_reply(R"({"loggedIn":false,"email":null})"));
    other_ = std::make_unique<peers::AccountService>();
    // The handlers capture `body` as a pointer by value. It points to a string literal, so it
    // stays valid for as long as the peer serves the route, long after the loop variable is gone.
    for (const auto& [path, body] : {std::pair{"/hostile", hostile_page}, std::pair{"/login", foreign_page}}) {
      other_->route("GET", path, [body](const peers::RecordedRequest&) {
        peers::Reply r;
        r.body = body;
        r.content_type = "text/html; charset=utf-8";
        return r;
      });
    }
    home_ = std::make_unique<testing::TempDir>();
    // MORVANE_APP_URL makes the peer's origin the web app's origin. Every other address, including
    // the same host on another port, is then foreign to the permission layer.
    frame_ = std::make_unique<testing::Frame>(host_, home_->path, std::vector<std::string>{"morvane"},
                                              std::map<std::string, std::string, std::less<>>{
                                                  {"MORVANE_APP_URL", web_->url()}});
    // The modelled record system is added before the application starts. The returned window maps
    // keys such as "field.plan" to the fields whose text the cases read back through the
    // automation.
    record_ = platform::sim::add_local_takecare(*frame_->sim_desktop, *frame_->automation);
    ASSERT_TRUE(frame_->start());
    // The first document's start-up (its sign-in check reported) and the local page's are over
    // before any case counts requests or calls.
    ASSERT_TRUE(testing::eventually([] {
      // The request reaches the peer before its answer is reported to the application. Waiting for
      // the request alone would leave a report under way, which could then fall into the
      // difference a case measures.
      return count("GET", brief_target) == 1 && frame_->calls_of("auth_web_session").size() == 1;
    }));
    ASSERT_TRUE(morvane::testing::page_loaded(*host_, "main", framework::local_origin));
  }
  // Everything goes in the reverse order of its creation: the application first, since it uses the
  // browser, the home directory and the peers. Resetting a pointer that was not filled does
  // nothing, so this also works after a set-up that broke off.
  static void TearDownTestSuite() {
    frame_.reset();
    home_.reset();
    other_.reset();
    web_.reset();
    host_.reset();
  }

  // The expression may yield a promise: invoke() and several cases depend on getting its settled
  // value instead of the promise.
  static json::Value eval(std::string_view view, const std::string& expr) {
    return morvane::testing::page_eval(*host_, view, expr);
  }
  static json::Value eval(const std::string& expr) { return eval(web_app_label, expr); }
  // Text comes back without quotes and everything else as compact JSON, so results compare with
  // plain strings: the number 2 gives "2" and an array gives "[1,2]". The boolean true and the
  // text "true" look the same after this.
  static std::string text(const json::Value& v) { return v.is_string() ? v.as_string() : json::to_compact(v); }

  // Opens `url` in the web-app view and waits until its new document has loaded.
  static bool go(const std::string& url) {
    // The mark lives on the old document's window and vanishes with it. Without it, opening the
    // address that is already shown would count as done at once, because the old document has the
    // same address and is complete.
    eval("window.__leaving = true");
    if (!frame_->handle().get_webview(web_app_label)->navigate(url)) return false;
    // The old document gives '' for as long as it is still there, and an evaluation that yields
    // something other than text during the change just leads to another try. A prefix is enough
    // for the address, so a query or fragment added by the page does not matter.
    return testing::eventually([&] {
      auto v = eval("!window.__leaving && document.readyState === 'complete' ? location.href : ''");
      return v.is_string() && v.as_string().starts_with(url);
    });
  }
  static bool go_web(std::string_view path) { return go(web_->url() + std::string(path)); }

  // "ok <answer>" or "err <text>" of a call through the page object.
  static std::string invoke(std::string_view command, std::string_view args = "undefined") {
    // `command` is quoted as a string, but `args` is pasted in as JavaScript source, so callers
    // may write {hotkey: "right_ctrl"} with a bare key. The default is the word undefined, which
    // equals a call without arguments. Both outcomes become text, so a refusal arrives as a value
    // to compare and not as a failed evaluation.
    return text(eval(fmt::format("window.morvaneDesktop.invoke({}, {}).then((v) => 'ok ' + JSON.stringify(v), "
                                 "(e) => 'err ' + String(e))",
                                 json::quote(command), args)));
  }

  // The whole target is compared, query included. recorded_requests() is read anew on each call,
  // which is what lets eventually() poll this.
  static std::size_t count(std::string_view method, std::string_view target) {
    auto all = web_->recorded_requests();
    return static_cast<std::size_t>(
        std::ranges::count_if(all, [&](const auto& r) { return r.method == method && r.path == target; }));
  }

  // These are static because the suite's set-up and teardown are static functions, and it also
  // lets the lambdas in the cases use them without a capture.
  static inline std::shared_ptr<framework::chromium::ChromiumHost> host_;
  static inline std::unique_ptr<devstack::WebAppPeer> web_;
  static inline std::unique_ptr<peers::AccountService> other_;
  static inline std::unique_ptr<testing::TempDir> home_;
  static inline std::unique_ptr<testing::Frame> frame_;
  static inline platform::sim::RecordWindow record_;
};

TEST_F(ChromiumBridge, ThePageObjectIsFrozenAndStaysAsItWas) {
  ASSERT_TRUE(go_web("/"));
  EXPECT_EQ(text(eval("window.__morvaneDeradezBridge")), "true");
  // The array given to JSON.stringify picks the members and sets their order. It leaves out
  // `value`, so the comparison covers only the three flags.
  EXPECT_EQ(text(eval("JSON.stringify(Object.getOwnPropertyDescriptor(window, 'morvaneDesktop'), "
                      "['writable', 'enumerable', 'configurable'])")),
            R"({"writable":false,"enumerable":false,"configurable":false})");
  // The && joins two checks in one result: an object that is not frozen gives "false" instead of
  // the list of names. Keys come in the order in which the object was built, so a reordering shows
  // here as well.
  EXPECT_EQ(text(eval("Object.isFrozen(window.morvaneDesktop) && Object.keys(window.morvaneDesktop).join()")),
            "version,invoke,listen,__activate");
  EXPECT_EQ(text(eval("window.morvaneDesktop.version")), "2");
  EXPECT_EQ(text(eval("Object.keys(window).includes('morvaneDesktop')")), "false");

  // Replacing, deleting, redefining or extending it changes nothing.
  const std::string attempts = R"((() => {
    const before = window.morvaneDesktop, invoke = before.invoke, out = [];
    window.morvaneDesktop = { version: 99 };
    out.push(delete window.morvaneDesktop);
    try { Object.defineProperty(window, "morvaneDesktop", { value: {} }); out.push("redefined"); } catch (e) { out.push(e.name); }
    before.invoke = () => Promise.resolve("stolen");
    before.extra = 1;
    try { "use strict"; Object.defineProperty(before, "extra", { value: 1 }); out.push("extended"); } catch (e) { out.push(e.name); }
    out.push(window.morvaneDesktop === before, before.invoke === invoke, "extra" in before, window.morvaneDesktop.version);
    return out.join();
  })())";
  // In order: delete answers false for a property that is not configurable, redefining it throws,
  // adding to the frozen object throws, the object and its invoke are still the same ones, `extra`
  // did not stick and the version is still 2. The plain assignments throw nothing in non-strict
  // code; they are silently ignored, and only the last four values show it.
  EXPECT_EQ(text(eval(attempts)), "false,TypeError,TypeError,true,true,false,2");
  // A real call after all attempts shows that the object also still works, not merely that it
  // looks unchanged.
  EXPECT_EQ(invoke("app_info"), R"(ok {"version":"0.3.2","updateReady":null})");
}

TEST_F(ChromiumBridge, TheWebAppReachesItsCommandsAndNothingElse) {
  ASSERT_TRUE(go_web("/"));
  EXPECT_EQ(invoke("get_auth_status"), R"(ok {"loggedIn":false,"email":"","org":"","plan":""})");
  // Only the prefix is compared: what matters here is that the call with an argument passes the
  // permission layer, not the wording of the description.
  EXPECT_EQ(invoke("describe_hotkey", R"({hotkey: "right_ctrl"})").substr(0, 3), "ok ");
  for (const char* command : {"get_profile", "get_snippets", "open_url", "get_permission_status", "logout"})
    EXPECT_EQ(invoke(command), fmt::format("err Command {} not allowed by ACL", command)) << command;
  // The call log also holds refused calls, with the refusal text. That is how the case sees that
  // the request came to the host and was turned down there, under the label of the view that sent
  // it.
  auto refused = frame_->calls_of("get_profile");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].webview, "morvane");
  EXPECT_EQ(refused[0].refusal, "Command get_profile not allowed by ACL");

  // The local page is not governed by the web app's grant: its own commands pass the layer,
  // and the web app's own commands stay closed to it.
  ASSERT_TRUE(morvane::testing::page_loaded(*host_, "main", framework::local_origin));
  // This goes through the framework's own page API in the local view, so what is tested is the
  // permission layer alone, without the bridge's page object in between.
  auto local = [](std::string_view command) {
    return text(eval("main", fmt::format("window.__MORVANE_INTERNALS__.invoke({}).then((v) => 'ok ' + JSON.stringify(v), "
                                         "(e) => 'err ' + String(e))",
                                         json::quote(command))));
  };
  EXPECT_EQ(local("get_permission_status"), R"(ok {"microphone":true,"accessibility":true,"inputMonitoring":true})");
  // Lookup and sign-in report are open to the web app but refused here, so the grant works in both
  // directions: it belongs to one origin and does not widen what the local page may call.
  EXPECT_EQ(local("ehr_get_active"), "err Command ehr_get_active not allowed by ACL");
  EXPECT_EQ(local("auth_web_session"), "err Command auth_web_session not allowed by ACL");
}

TEST_F(ChromiumBridge, ListenDeliversPayloadsUntilUnsubscribed) {
  ASSERT_TRUE(go_web("/"));
  // The callback writes "none" for undefined because JSON.stringify would turn an undefined array
  // element into null, and the two could then not be told apart. The sentinel has its own event so
  // that it outlives the first subscription.
  eval(R"((() => {
    window.got = [];
    window.stop = window.morvaneDesktop.listen("bridge-test://ping", (p) => window.got.push(p === undefined ? "none" : p));
    window.morvaneDesktop.listen("bridge-test://sentinel", () => window.got.push("sentinel"));
    return true;
  })())");
  // The host lists each listener as view label, space, event name.
  auto listening = [](std::string_view event) {
    auto all = frame_->handle().page_listeners();
    return std::ranges::find(all, "morvane " + std::string(event)) != all.end();
  };
  // listen() returns before the host knows about the subscription. An event emitted earlier than
  // this wait would find no listener and be lost.
  ASSERT_TRUE(testing::eventually([&] { return listening("bridge-test://ping") && listening("bridge-test://sentinel"); }));
  // Events are emitted on the application's main thread. The second one has a null payload, to
  // show what a listener gets when there is nothing to deliver.
  frame_->on_main([] {
    json::Value p = json::Value::object();
    p.push("n", 1);
    (void)frame_->handle().emit("bridge-test://ping", p);
    (void)frame_->handle().emit("bridge-test://ping", json::Value());
  });
  ASSERT_TRUE(testing::eventually([] { return text(eval("window.got.length")) == "2"; }));
  // The null payload arrives as undefined, hence "none", and the two events arrive in the order in
  // which they were emitted.
  EXPECT_EQ(text(eval("JSON.stringify(window.got)")), R"([{"n":1},"none"])");

  EXPECT_EQ(text(eval("window.stop() === undefined")), "true");
  // Unsubscribing, too, reaches the host a little later than the call returns, so the next events
  // wait until the entry is gone. The sentinel's entry must remain, which shows that stop()
  // removes just its own subscription.
  ASSERT_TRUE(testing::eventually([&] { return !listening("bridge-test://ping"); }));
  EXPECT_TRUE(listening("bridge-test://sentinel"));
  // The sentinel is emitted after the ping, so once it has arrived, a ping that was still
  // delivered would stand before it. This proves an absence without waiting for some guessed time.
  frame_->on_main([] {
    (void)frame_->handle().emit("bridge-test://ping", json::Value(2));
    (void)frame_->handle().emit("bridge-test://sentinel", json::Value());
  });
  ASSERT_TRUE(testing::eventually([] { return text(eval("window.got.length")) == "3"; }));
  EXPECT_EQ(text(eval("JSON.stringify(window.got)")), R"([{"n":1},"none","sentinel"])");
  EXPECT_EQ(text(eval("window.stop() === undefined")), "true") << "a second call does nothing";
}

TEST_F(ChromiumBridge, TheNotePageAsksForTheRecordSystemAndItsNoteLandsFieldByField) {
  ASSERT_TRUE(go_web(devstack::WebAppPeer::note_path));
  // The bridge announces itself; the page asks at once which record system is open.
  ASSERT_TRUE(testing::eventually([] { return text(eval("document.getElementById('ehr-indicator').textContent")) == "TakeCare"; }))
      << text(eval("document.getElementById('ehr-indicator').textContent")) << text(eval("JSON.stringify(window.bridgeMessages)"));
  // The announcement is the first message the page got. Its source, version and bridge members
  // come back in the answers below, and pages can recognise the bridge by them.
  EXPECT_EQ(text(eval("JSON.stringify(window.bridgeMessages[0])")),
            R"({"type":"EXTENSION_READY","source":"morvane-extension","version":1,"bridge":"morvane-dictate"})");
  // The page numbers its requests, so the lookup it made on its own is note-1 and the transfer
  // below becomes note-2. There is no browser tab behind the record system, so the three members
  // about a tab are null but still present.
  EXPECT_EQ(text(eval("JSON.stringify(window.activeEhr)")),
            R"({"type":"GET_ACTIVE_EHR_RESPONSE","requestId":"note-1","ehr":"takecare","displayName":"TakeCare",)"
            R"("tabId":null,"url":null,"title":null,"source":"morvane-extension","version":1,"bridge":"morvane-dictate"})");

  // The value is the bridge's response to the transfer, so by the time it is here the note has
  // been written. The object check comes first because the lines below dereference what find()
  // returns.
  auto answer = eval("window.transferNote()");
  ASSERT_TRUE(answer.is_object()) << text(answer);
  EXPECT_EQ(text(*answer.find("type")), "TRANSFER_NOTE_RESPONSE");
  EXPECT_EQ(text(*answer.find("requestId")), "note-2");
  EXPECT_EQ(text(*answer.find("success")), "true") << text(answer);
  // The page shows the answer as indented JSON, which is why this text has a space after the colon
  // while the compact comparisons have none.
  EXPECT_THAT(text(eval("document.getElementById('transfer-result').textContent")), HasSubstr("\"success\": true"));
  const std::pair<const char*, const char*> fields[] = {
      {"field.cause", "Hosta sedan en vecka."},
      {"field.anamnes", "Patienten mår bra och har inga besvär."},
      {"field.status1", "AT gott. Pulm: normala andningsljud."},
      {"field.assessment", "Trolig virusinfektion."},
      {"field.plan", "Åter vid försämring."},
      {"field.diagnoses", "J06.9"},
  };
  // The fields are read back through the automation and not taken from the response, so a success
  // answer without the text in place would fail here.
  for (const auto& [key, value] : fields) EXPECT_EQ(frame_->automation->text_of(record_.at(key)), value) << key;
  auto transfers = frame_->calls_of("ehr_transfer");
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].webview, "morvane");
  EXPECT_THAT(transfers[0].url, ::testing::StartsWith(web_->url() + "/note"));
  EXPECT_EQ(text(*transfers[0].args.find("targetEhr")), "takecare");
}

TEST_F(ChromiumBridge, FramesAndMalformedMessagesGetNoAnswer) {
  ASSERT_TRUE(go_web("/"));
  // The note case has already made one transfer and one lookup of its own, so these are taken as
  // the starting point.
  const auto transfers = frame_->calls_of("ehr_transfer").size();
  const auto lookups = frame_->calls_of("ehr_get_active").size();
  // The listener has to be there before the frames are added, or a quick frame's report could be
  // missed. It records every message of the page, including those the page posts to itself further
  // down.
  eval("window.seen = []; addEventListener('message', (e) => window.seen.push(e.data)); true");
  // Capturing starts just before the frames load, so the refusals counted below come from this
  // case.
  log::Capture capture;
  // A frame on another port of this host (the same site, so the same renderer), one on another
  // site, and one of the web app's own origin: none is the page's own window.
  const std::string other_port = other_->base_url() + "/hostile";
  // localhost is a different site from the peer's base address even though the same server
  // answers. Chromium can therefore put this frame in another renderer, where the raw binding is
  // missing.
  const std::string other_site = fmt::format("http://localhost:{}/hostile", other_->port());
  // This is a format string, so the JavaScript braces are doubled. The three places take
  // JSON-quoted text, which is also valid as a JavaScript string. A srcdoc frame inherits the
  // origin of its parent, which gives the third frame the web app's origin.
  eval(fmt::format(R"((() => {{
    for (const src of [{}, {}]) {{
      const f = document.createElement("iframe");
      f.src = src;
      document.body.appendChild(f);
    }}
    const own = document.createElement("iframe");
    own.srcdoc = {};
    document.body.appendChild(own);
    return true;
  }})())",
                   json::quote(other_port), json::quote(other_site), json::quote(hostile_page)));
  // A frame sends its report after its attempts. Three reports therefore mean that all forged
  // requests had already been posted to the page.
  ASSERT_TRUE(testing::eventually([] {
    return text(eval("window.seen.filter((m) => m && m.type === 'HOSTILE_REPORT').length")) == "3";
  })) << text(eval("JSON.stringify(window.seen)"));
  auto reports = eval("window.seen.filter((m) => m && m.type === 'HOSTILE_REPORT')"
                      ".map((m) => [m.report.origin, m.report.object, m.report.internals, m.report.binding].join(' '))");
  // A result that is not an array leaves the list empty, and the matcher below then fails with a
  // readable message.
  std::vector<std::string> seen;
  if (reports.is_array())
    for (const auto& r : reports.as_array()) seen.push_back(text(r));
  // Only the frame of the web app's own origin sees the page object; no frame has the page API.
  // Frames in the page's own renderer see the raw binding, and the host refuses what they send.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(web_->url() + " object undefined function",
                                                    other_->base_url() + " blocked undefined function",
                                                    fmt::format("http://localhost:{} blocked undefined undefined",
                                                                other_->port())));
  const std::string refused =
      "refused a call from a frame or context of web view morvane that is not its top-level document";
  // Two of the three frames have the binding, the one on the other port and the srcdoc one, so
  // exactly two refusals are due. The frames' sends reach the host on their own path, hence the
  // wait.
  ASSERT_TRUE(testing::eventually([&] { return std::ranges::count(capture.texts(), refused) == 2; }));

  // The page's own window, but messages the bridge does not take; then one it does.
  auto control = eval(R"(new Promise((resolve) => {
    const post = (m) => window.postMessage(m, location.origin);
    post({ type: "GET_ACTIVE_EHR", source: "morvane-web", requestId: 5 });
    post({ type: "GET_ACTIVE_EHR", requestId: "no-source" });
    post({ type: "GET_ACTIVE_EHR", source: "morvane-extension", requestId: "wrong-source" });
    post({ type: "TRANSFER_NOTE", source: "morvane-web", requestId: null, targetEhr: "takecare", payload: {} });
    post({ type: "UNKNOWN", source: "morvane-web", requestId: "unknown-type" });
    post(null);
    post("GET_ACTIVE_EHR");
    addEventListener("message", (e) => {
      if (e.data && e.data.requestId === "control" && e.data.source === "morvane-extension") resolve(e.data.type);
    });
    post({ type: "GET_ACTIVE_EHR", source: "morvane-web", requestId: "control", preferredEhr: 7 });
  }))");
  // The control request is posted last and messages to one window are handled in order, so its
  // answer means that all the odd ones before it have been seen by the bridge.
  EXPECT_EQ(text(control), "GET_ACTIVE_EHR_RESPONSE");
  EXPECT_EQ(text(eval("JSON.stringify(window.seen.filter((m) => m && m.source === 'morvane-extension')"
                      ".map((m) => m.requestId))")),
            R"(["wrong-source","control"])")
      << "the one from the bridge itself is the page's own message (wrong-source), never answered";
  EXPECT_EQ(frame_->calls_of("ehr_transfer").size(), transfers);
  // One lookup more than at the start: the control request. The forged lookups of three frames and
  // the malformed ones of the page reached no command.
  auto after = frame_->calls_of("ehr_get_active");
  ASSERT_EQ(after.size(), lookups + 1);
  // The control request asked with preferredEhr 7. A value that is not text is passed on as null
  // and does not make the request fail.
  EXPECT_EQ(json::to_compact(after.back().args), R"({"preferredEhr":null})");
  // The hostile page's note has a Plan section with this word, so it would have ended up in this
  // field.
  EXPECT_EQ(frame_->automation->text_of(record_.at("field.plan")).find("främmande"), std::string::npos);
}

TEST_F(ChromiumBridge, APageOfAnotherOriginGetsNoBridge) {
  const auto briefs = count("GET", brief_target);
  const auto calls = frame_->calls().size();
  ASSERT_TRUE(go(other_->base_url() + "/login"));
  EXPECT_EQ(text(eval("window.__morvaneDeradezBridge")), "true") << "the guard is set on every document";
  EXPECT_EQ(text(eval("typeof window.morvaneDesktop")), "undefined");
  // The 50 ms let both messages be delivered and give a bridge time to react. An answer from one
  // would be a further entry in foreignMessages. The direct call at the end is refused by the
  // host, so leaving out the page object is not the only barrier.
  auto probe = eval(R"((async () => {
    window.postMessage({ type: "GET_ACTIVE_EHR", source: "morvane-web", requestId: "foreign" }, "*");
    window.postMessage({ type: "TRANSFER_NOTE", source: "morvane-web", requestId: "foreign-note", targetEhr: "takecare",
      payload: {} }, "*");
    await new Promise((r) => setTimeout(r, 50));
    const refused = await window.__MORVANE_INTERNALS__.invoke("app_info").then(() => "answered", (e) => String(e));
    return [refused, JSON.stringify(window.foreignMessages.map((m) => m.type))];
  })())");
  // The second element is itself JSON text, which is why its quotes are escaped. Two entries, both
  // the page's own messages, mean nobody answered.
  EXPECT_EQ(text(probe), R"(["Command app_info not allowed by ACL","[\"GET_ACTIVE_EHR\",\"TRANSFER_NOTE\"]"])");
  // The log only grows, so dropping the first `calls` entries leaves what came after the case
  // began. The filter by view keeps calls that the local page may make meanwhile out of the
  // comparison.
  auto since = frame_->calls();
  since.erase(since.begin(), since.begin() + static_cast<std::ptrdiff_t>(calls));
  std::vector<std::string> commands;
  for (const auto& c : since)
    if (c.webview == web_app_label) commands.push_back(c.command);
  EXPECT_THAT(commands, ElementsAre("app_info")) << "no command from the bridge";
  EXPECT_EQ(count("GET", brief_target), briefs) << "no sign-in check from another origin";
}

TEST_F(ChromiumBridge, ActivateSendsOnlyAWellFormedCode) {
  ASSERT_TRUE(go_web("/"));
  const auto before = web_->recorded_requests().size();
  // The refused ones are, in order: lower case, 21 characters, too short, a number, nothing, a
  // trailing newline and a space. The accepted pair covers a code with a hyphen and one of 20
  // characters, so with the 21 above the upper limit is tested on both sides.
  auto results = eval(R"((async () => {
    const a = window.morvaneDesktop.__activate;
    const out = [a("abcd-1234"), a("A".repeat(21)), a("AB1"), a(12345678), a(), a("ABCD-1234\n"), a("ABCD 1234")];
    await fetch("/").then((r) => r.text());  // anything sent above has been sent by now
    out.push(a("ABCD-1234"), a("Z".repeat(20)));
    return out.map(String).join();
  })())");
  // Seven refused and two accepted calls give the same undefined, so the page cannot tell from the
  // result whether a code was sent.
  EXPECT_EQ(text(results), "undefined,undefined,undefined,undefined,undefined,undefined,undefined,undefined,undefined");
  // This waits for at least two and not exactly two, so that a surplus request shows up in the
  // list of bodies below instead of as a time-out.
  ASSERT_TRUE(testing::eventually([&] { return count("POST", "/api/deradez/activate") >= 2; }));
  std::vector<std::string> bodies;
  auto all = web_->recorded_requests();
  for (std::size_t i = before; i < all.size(); ++i) {
    // The path comparison also skips the sign-in check, whose recorded path carries the query, and
    // the fetch of "/".
    if (all[i].path != "/api/deradez/activate") continue;
    EXPECT_EQ(all[i].method, "POST");
    EXPECT_EQ(all[i].header("content-type"), "application/json");
    bodies.push_back(all[i].body);
  }
  // The two requests are independent and may arrive in either order, so the bodies are sorted
  // before they are compared.
  std::ranges::sort(bodies);
  EXPECT_THAT(bodies, ElementsAre(R"({"code":"ABCD-1234"})", R"({"code":"ZZZZZZZZZZZZZZZZZZZZ"})"));
}

TEST_F(ChromiumBridge, TheSignInFollowChecksAtMostOncePerSpacingAndReportsOnlyABoolean) {
  const auto briefs = count("GET", brief_target);
  const auto reports = frame_->calls_of("auth_web_session").size();
  // Both counters are relative to the start of the case, so the numbers below read as first check,
  // second check and so on.
  auto checks = [&] { return count("GET", brief_target) - briefs; };
  auto reported = [&] { return frame_->calls_of("auth_web_session").size() - reports; };
  // A check that reported has ended once a later call of the page has been answered: answers
  // come back in order, and the check ends with its report's answer.
  auto answered = [] { return text(eval("window.morvaneDesktop.invoke('app_info').then(() => 'ended')")) == "ended"; };
  // A check that reported nothing ends on its own; a trigger while it runs is dropped without a
  // trace, so the next trigger is repeated (at the same page time) until its check starts.
  auto trigger_until = [&](const std::string& js, std::size_t n) {
    // Triggering stops once the wanted number is reached. Repeats do not add checks either: page
    // time stands still, so after one trigger has started a check the spacing drops the others.
    // That is why the total at the end can be exact.
    return testing::eventually([&] {
      if (checks() < n) eval(js + "; true");
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      return checks() >= n;
    });
  };

  ASSERT_TRUE(go_web("/"));
  // The new document makes one check without any trigger, and the spacing is measured from it.
  ASSERT_TRUE(testing::eventually([&] { return checks() == 1 && reported() == 1; })) << "the check at start";
  auto last = frame_->calls_of("auth_web_session").back();
  EXPECT_EQ(json::to_compact(last.args), R"({"loggedIn":false,"email":null})");
  EXPECT_EQ(last.webview, "morvane");
  // The report being logged is not yet the end of the check. A focus sent before this point could
  // be dropped because the check is still running, and the next wait would then time out.
  ASSERT_TRUE(answered());

  // The page's clock from here on is the test's.
  eval("(() => { const base = Date.now(); let offset = 0; Date.now = () => base + offset;"
       " window.advance = (ms) => { offset += ms; }; return true; })()");
  // With a step of 10 s since the start of the case's own clock, at least that much has passed
  // since the first check, so the focus may start the second one.
  eval("advance(10000); dispatchEvent(new Event('focus')); true");
  ASSERT_TRUE(testing::eventually([&] { return checks() == 2 && reported() == 2; }));
  ASSERT_TRUE(answered());
  // Only 5 s have passed since the second check. A focus that is dropped leaves no sign, so here
  // the case can only wait a while and count.
  eval("advance(5000); dispatchEvent(new Event('focus')); true");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a request would be here by now
  EXPECT_EQ(checks(), 2u) << "a second focus within 10 s is dropped";
  // 5 s and 6 s make 11 s since the second check, so this trigger counts. pushState still returns
  // undefined and still changes the address, so the page's router does not notice that the bridge
  // watches it.
  EXPECT_EQ(text(eval("advance(6000); String(history.pushState({}, '', '/dashboard?step=2')) + ' ' + location.search")),
            "undefined ?step=2");
  ASSERT_TRUE(testing::eventually([&] { return checks() == 3 && reported() == 3; })) << "pushState 11 s later";
  // The report is logged with the address after the pushState, so the check ran in the same
  // document without a reload.
  EXPECT_EQ(frame_->calls_of("auth_web_session").back().url, web_->url() + "/dashboard?step=2");
  ASSERT_TRUE(answered());

  // Answers that are not a boolean `loggedIn` report nothing; a non-text e-mail is reported as null.
  web_->script("GET", brief_target, json_reply(R"({"loggedIn":"true","email":"a@example.org"})"));
  eval("advance(11000)");
  // The text "true" is not the boolean true, so this fourth check asks but reports nothing. With
  // no report to wait for, answered() cannot show when it ends, hence trigger_until. The event
  // also shows that going back in the history is a trigger.
  ASSERT_TRUE(trigger_until("dispatchEvent(new PopStateEvent('popstate'))", 4));
  // The body alone would be a valid signed-in answer, so the status is what keeps it from being
  // reported.
  web_->script("GET", brief_target, json_reply(R"({"loggedIn":true})", 500));
  eval("advance(11000)");
  ASSERT_TRUE(trigger_until("history.replaceState({}, '', '/dashboard?step=3')", 5));
  web_->script("GET", brief_target, json_reply("<html>not json</html>"));
  eval("advance(11000)");
  ASSERT_TRUE(trigger_until("dispatchEvent(new Event('focus'))", 6));
  // A boolean false counts as an answer just as true does. The e-mail of the wrong type does not
  // discard the report; it becomes null.
  web_->script("GET", brief_target, json_reply(R"({"loggedIn":false,"email":7})"));
  eval("advance(11000)");
  ASSERT_TRUE(trigger_until("dispatchEvent(new Event('focus'))", 7));
  ASSERT_TRUE(testing::eventually([&] { return reported() >= 4; }));
  // Reports arrive in the order of their checks: the last one is the only one since the third.
  EXPECT_EQ(reported(), 4u);
  // Start, focus, pushState, popstate, replaceState and two more focus events make seven checks.
  // Only the first three and the last had a usable answer, which gives the four reports.
  EXPECT_EQ(checks(), 7u);
  EXPECT_EQ(json::to_compact(frame_->calls_of("auth_web_session").back().args), R"({"loggedIn":false,"email":null})");
  // The scripted answer outlives the case, so the signed-out one is put back for whatever document
  // loads next.
  web_->script("GET", brief_target, json_reply(R"({"loggedIn":false,"email":null})"));
}

// The bridge's side of the protocol against command answers of every shape: an application
// whose record-system commands answer what the case scripts, behind the same grant.
class BridgeAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = framework::chromium::ChromiumHost::start();
    ASSERT_TRUE(started) << started.error().full();
    host_ = *started;
    pages_ = std::make_unique<peers::AccountService>();
    // The page does nothing of its own, so what the cases see comes from the bridge script or from
    // the case. The case without the page API also loads this route into a frame.
    pages_->route("GET", "/", [](const peers::RecordedRequest&) {
      peers::Reply r;
      r.body = "<!doctype html><title>web app</title><p>web app</p>";
      r.content_type = "text/html; charset=utf-8";
      return r;
    });
    auto ctx = manifest::build_app_context(assets::embedded_assets());
    // The access rules are taken from the context here because the context is moved into the
    // builder's build() further down. The gate and the grant share this one object, so the origin
    // granted next is known to the gate.
    auto access = std::make_shared<framework::acl::AccessControl>(ctx.access);
    const std::string origin = pages_->base_url();
    ASSERT_TRUE(grant_web_app_bridge(granted_, *access, origin));
    framework::Builder builder;
    builder.invoke_gate(framework::acl::invoke_gate(access))
        .invoke_handler([](const framework::AppHandle&, framework::InvokeCall& call) {
          // The cases change answers_ and read args_ from the test's thread while the application
          // runs on loop_, so both are touched only under this lock.
          std::lock_guard lock(mu_);
          auto it = answers_.find(call.command);
          // A command without a scripted answer is left unhandled and not recorded, so args_ lists
          // only commands a case has asked about.
          if (it == answers_.end()) return false;
          // The arguments are stored before the call is answered. A case that has seen the
          // response can therefore take them at once without waiting.
          args_.push_back(call.command + " " + json::to_compact(call.args));
          if (it->second) call.responder.resolve(*it->second);
          else call.responder.reject(it->second.error());
          return true;
        });
    auto built = builder.build(std::move(ctx), host_);
    ASSERT_TRUE(built) << built.error().full();
    app_.emplace(std::move(*built));
    ASSERT_TRUE(framework::testing::open_main_with_web_app_view(app_->handle(), origin + "/", bridge_script(origin)));
    // run() blocks for the life of the application, so it gets its own thread; the cases need the
    // test's thread to evaluate scripts in the page.
    loop_ = std::thread([] { app_->run(nullptr); });
    ASSERT_TRUE(morvane::testing::page_loaded(*host_, "morvane", origin));
  }
  static void TearDownTestSuite() {
    // The exit request is what makes run() return, and without it the join would not end. The
    // application may be destroyed only after the join, as the loop still uses it until then. The
    // checks cover a set-up that stopped before the application or the thread existed.
    if (app_) app_->handle().exit(0);
    if (loop_.joinable()) loop_.join();
    app_.reset();
    pages_.reset();
    host_.reset();
  }

  static void answer(const std::string& command, framework::Responder::Answer a) {
    std::lock_guard lock(mu_);
    // An answer stays until it is replaced, also into the next case, so each case scripts what it
    // needs before it sends a message.
    answers_.insert_or_assign(command, std::move(a));
  }
  static std::vector<std::string> take_args() {
    std::lock_guard lock(mu_);
    // Taking also empties the list, so the next call sees only what came after this one.
    return std::exchange(args_, {});
  }
  // The response to one message of the page, without the three members every response carries.
  static std::string respond(const std::string& message) {
    // `message` is pasted in as JavaScript source, which allows values JSON has not, such as 1n.
    // The listener is added before the message is posted, and it skips that message because its
    // source is not the bridge's. It removes itself after one answer, so the same request id can
    // be used again. A result starts with "morvane-extension,1,morvane-dictate " and then has the
    // remaining members as JSON.
    auto v = morvane::testing::page_eval(*host_, "morvane", fmt::format(R"(new Promise((resolve) => {{
      const m = {};
      addEventListener("message", function on(e) {{
        if (!e.data || e.data.source !== "morvane-extension" || e.data.requestId !== m.requestId) return;
        removeEventListener("message", on);
        const {{ source, version, bridge, ...rest }} = e.data;
        resolve([source, version, bridge].join() + " " + JSON.stringify(rest));
      }});
      window.postMessage(Object.assign({{ source: "morvane-web" }}, m), location.origin);
    }}))",
                                                                        message));
    // Something other than text means the script did not end as planned; it is returned as JSON so
    // that the failed comparison shows it.
    return v.is_string() ? v.as_string() : json::to_compact(v);
  }

  static inline std::shared_ptr<framework::chromium::ChromiumHost> host_;
  static inline std::unique_ptr<peers::AccountService> pages_;
  static inline GrantedOrigins granted_;
  static inline std::optional<framework::App> app_;
  static inline std::thread loop_;
  static inline std::mutex mu_;
  static inline std::map<std::string, framework::Responder::Answer> answers_;
  static inline std::vector<std::string> args_;
};

TEST_F(BridgeAnswers, ATransferResponseSaysSuccessOnlyWhenTheAnswerDoes) {
  const std::string tag = "morvane-extension,1,morvane-dictate ";
  // `answer` is either the value the command resolves with or the text it is rejected with, and
  // `response` is the JSON that respond() gives after the common prefix.
  struct Case {
    const char* name;
    framework::Responder::Answer answer;
    std::string response;
  };
  // The literals are known to be valid, so the result is dereferenced without a check.
  auto value = [](const char* text) { return *json::parse(text); };
  // Only the boolean true counts as success: a missing member, the text "true" and a null answer
  // all give false. Error and details are passed on when the answer has them and left out, not set
  // to null, when it has not. A rejection puts its text into `error`.
  const std::vector<Case> cases = {
      {"success", value(R"({"success":true,"details":{"Plan":{"ok":true}}})"),
       R"({"type":"TRANSFER_NOTE_RESPONSE","requestId":"t","success":true,"details":{"Plan":{"ok":true}}})"},
      {"no success member", value(R"({"error":"Fältet hittades inte.","details":{"Plan":{"ok":false}}})"),
       R"({"type":"TRANSFER_NOTE_RESPONSE","requestId":"t","success":false,"error":"Fältet hittades inte.",)"
       R"("details":{"Plan":{"ok":false}}})"},
      {"success as text", value(R"({"success":"true"})"),
       R"({"type":"TRANSFER_NOTE_RESPONSE","requestId":"t","success":false})"},
      {"null answer", json::Value(), R"({"type":"TRANSFER_NOTE_RESPONSE","requestId":"t","success":false})"},
      {"refused", std::unexpected(std::string("not allowed from this window")),
       R"({"type":"TRANSFER_NOTE_RESPONSE","requestId":"t","success":false,"error":"not allowed from this window"})"},
  };
  for (const auto& c : cases) {
    answer("ehr_transfer", c.answer);
    EXPECT_EQ(respond(R"({ type: "TRANSFER_NOTE", requestId: "t", targetEhr: "takecare", payload: { markdown: "x" } })"),
              tag + c.response)
        << c.name;
  }
  // This drops the five calls of the loop, so the comparison below starts from an empty list.
  take_args();

  // What the command is called with: the target as text (empty for a missing or false one), the
  // payload as given (an empty object when there is none).
  answer("ehr_transfer", value(R"({"success":true})"));
  for (const char* m : {R"({ type: "TRANSFER_NOTE", requestId: "t" })", R"({ type: "TRANSFER_NOTE", requestId: "t", targetEhr: 0, payload: null })",
                        R"({ type: "TRANSFER_NOTE", requestId: "t", targetEhr: 42, payload: [1] })"})
    respond(m);
  // The number 0 counts as false and becomes the empty text, while 42 becomes "42". The array
  // shows that the bridge passes on a payload of another kind without judging it.
  EXPECT_THAT(take_args(), ElementsAre(R"(ehr_transfer {"targetEhr":"","payload":{}})",
                                       R"(ehr_transfer {"targetEhr":"","payload":{}})",
                                       R"(ehr_transfer {"targetEhr":"42","payload":[1]})"));

  // A note that cannot be sent as JSON never reaches the command; the failure is the answer.
  EXPECT_EQ(respond(R"({ type: "TRANSFER_NOTE", requestId: "t", targetEhr: "takecare", payload: { n: 1n } })"),
            tag + R"({"type":"TRANSFER_NOTE_RESPONSE","requestId":"t","success":false,)"
                  R"("error":"Do not know how to serialize a BigInt"})");
  // A BigInt can be posted as a message but not written as JSON. The failure therefore arises in
  // the page, between the message and the call, and the page still gets its answer.
  EXPECT_THAT(take_args(), IsEmpty());
}

TEST_F(BridgeAnswers, AnActiveRecordSystemResponseHasNullsForWhatIsUnknown) {
  const std::string tag = "morvane-extension,1,morvane-dictate ";
  answer("ehr_get_active", *json::parse(R"({"ehr":"cosmic"})"));
  // The command's answer names only `ehr`. The members it lacks are filled with null, so the page
  // finds the same set of members each time.
  EXPECT_EQ(respond(R"({ type: "GET_ACTIVE_EHR", requestId: "a", preferredEhr: "cosmic" })"),
            tag + R"({"type":"GET_ACTIVE_EHR_RESPONSE","requestId":"a","ehr":"cosmic","displayName":null,)"
                  R"("tabId":null,"url":null,"title":null})");
  answer("ehr_get_active", std::unexpected(std::string("not allowed from this window")));
  // A refused lookup looks like one that found nothing: `ehr` is null and there is no error
  // member, unlike in a transfer response.
  EXPECT_EQ(respond(R"({ type: "GET_ACTIVE_EHR", requestId: "a" })"),
            tag + R"({"type":"GET_ACTIVE_EHR_RESPONSE","requestId":"a","ehr":null,"displayName":null,)"
                  R"("tabId":null,"url":null,"title":null})");
  // A request without preferredEhr calls the command with an explicit null, so the argument is
  // present in both calls.
  EXPECT_THAT(take_args(), ElementsAre(R"(ehr_get_active {"preferredEhr":"cosmic"})", R"(ehr_get_active {"preferredEhr":null})"));
}

TEST_F(BridgeAnswers, WithoutThePageApiEveryCallEndsInTheFixedTexts) {
  // A frame of the web app's own origin has no page API of the framework; the bridge run there
  // stands for a document without it.
  auto out = morvane::testing::page_eval(*host_, "morvane", fmt::format(R"JS((async () => {{
    const f = document.createElement("iframe");
    f.src = "/";
    await new Promise((r) => {{ f.onload = r; document.body.appendChild(f); }});
    const w = f.contentWindow;
    w.eval({});
    const d = w.morvaneDesktop;
    const out = [typeof w.__MORVANE_INTERNALS__];
    out.push(await d.invoke("app_info").then(() => "answered", (e) => e instanceof w.Error ? e.message : "not an Error"));
    const stop = d.listen("auth://status", () => {{}});
    out.push(typeof stop, String(stop()));
    const ask = (m) => new Promise((resolve) => {{
      w.addEventListener("message", function on(e) {{
        if (!e.data || e.data.source !== "morvane-extension" || e.data.requestId !== m.requestId) return;
        w.removeEventListener("message", on);
        resolve(JSON.stringify([e.data.type, e.data.success, e.data.error, e.data.ehr, e.data.displayName]));
      }});
      // Posted by the frame's own script: a message's source is the window whose script posts it.
      w.eval("window.postMessage(" + JSON.stringify(Object.assign({{ source: "morvane-web" }}, m)) + ", location.origin)");
    }});
    out.push(await ask({{ type: "TRANSFER_NOTE", requestId: "n", targetEhr: "takecare", payload: {{}} }}));
    out.push(await ask({{ type: "GET_ACTIVE_EHR", requestId: "g" }}));
    return out;
  }})())JS",
                                                                        json::quote(bridge_script(pages_->base_url()))));
  // The array is written with JSON.stringify, which turns undefined into null, so null here stands
  // for an absent member as well as a null one. The transfer fails with the same text as invoke(),
  // the lookup just finds nothing, and listen() still returns a function that can be called, so a
  // page needs no special path.
  EXPECT_EQ(json::to_compact(out),
            R"(["undefined","Morvane Deradez svarar inte.","function","undefined",)"
            R"("[\"TRANSFER_NOTE_RESPONSE\",false,\"Morvane Deradez svarar inte.\",null,null]",)"
            R"("[\"GET_ACTIVE_EHR_RESPONSE\",null,null,null,null]"])");
  EXPECT_THAT(take_args(), IsEmpty());
}

// Messages of random shape, from a seeded generator in the page: wrong and missing members,
// values of every cloneable kind (numbers, BigInts, dates, maps, nested objects and arrays), huge
// strings, whole messages that are no object, and well-formed requests sent from a frame of the
// page's own origin. The bridge throws nothing, answers each well-formed request of its own
// window once with the matching response, and answers nothing else.
constexpr const char* message_fuzzer = R"JS((async (seed, count) => {
  let state = seed >>> 0;
  const rnd = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (a) => a[Math.floor(rnd() * a.length)];
  const text = () => rnd() < 0.02 ? "x".repeat(200000)
    : pick(["", "x", "GET_ACTIVE_EHR", "TRANSFER_NOTE", "morvane-web", "takecare", "cosmic", "\u0000", "å\ud800ö", " Plan: "]);
  const keys = ["heading", "content", "parsedSections", "sections", "markdown", "diagnoses", "kind", "plan", "constructor", "0"];
  const value = (depth) => {
    switch (Math.floor(rnd() * (depth > 3 ? 7 : 10))) {
      case 0: return null;
      case 1: return undefined;
      case 2: return rnd() < 0.5;
      case 3: return pick([0, -1, 1e308, NaN, Infinity, rnd() * 1e6]);
      case 4: return text();
      case 5: return BigInt(Math.floor(rnd() * 1e6));
      case 6: return new Date(Math.floor(rnd() * 1e12));
      case 7: return Array.from({ length: Math.floor(rnd() * 5) }, () => value(depth + 1));
      case 8: {
        const o = {};
        for (let n = Math.floor(rnd() * 5); n > 0; --n) o[pick(keys)] = value(depth + 1);
        return o;
      }
      default: return new Map([[pick(keys), value(depth + 1)]]);
    }
  };
  const note = () => ({ parsedSections: Array.from({ length: 1 + Math.floor(rnd() * 3) },
                                                   () => ({ heading: rnd() < 0.8 ? text() : value(2), content: rnd() < 0.8 ? text() : value(2) })) });

  const errors = [];
  addEventListener("error", (e) => errors.push(String(e.message)));
  addEventListener("unhandledrejection", (e) => errors.push("unhandled: " + String(e.reason)));
  const answers = [];
  const onAnswer = (e) => {
    if (!e.data || e.data.source !== "morvane-extension" || e.data.bridge !== "morvane-dictate") return;
    if (e.data.type === "EXTENSION_READY") return;
    answers.push({ fromWindow: e.source === window, type: e.data.type, requestId: e.data.requestId });
  };
  addEventListener("message", onAnswer);
  const frame = document.createElement("iframe");
  frame.srcdoc = "<!doctype html><p>frame</p>";
  const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
  document.body.appendChild(frame);
  await loaded;
  let frameAnswers = 0;
  frame.contentWindow.addEventListener("message", (e) => {
    if (e.data && e.data.source === "morvane-extension") ++frameAnswers;
  });
  // Posted by the frame's own code: the frame, not this window, is the message's source.
  const postFromFrame = new frame.contentWindow.Function("m", "parent.postMessage(m, '*')");

  const expected = new Map();  // requestId -> the response type it must get
  let posted = 0;
  for (let i = 0; i < count; ++i) {
    let m;
    if (rnd() < 0.1) {
      m = value(2);
    } else {
      m = {};
      if (rnd() < 0.9) m.source = rnd() < 0.8 ? "morvane-web" : value(3);
      if (rnd() < 0.9) m.type = rnd() < 0.8 ? pick(["GET_ACTIVE_EHR", "TRANSFER_NOTE"]) : value(3);
      if (rnd() < 0.9) {
        const id = rnd() < 0.8 ? "" : value(3);
        // Request ids that are text are made unique, so each answer names its request.
        m.requestId = typeof id === "string" || rnd() < 0.5 ? `r${i}-${typeof id === "string" ? id : ""}` : id;
      }
      if (rnd() < 0.5) m.preferredEhr = rnd() < 0.5 ? "cosmic" : value(3);
      if (rnd() < 0.7) m.targetEhr = rnd() < 0.5 ? "takecare" : value(3);
      if (rnd() < 0.7) m.payload = rnd() < 0.5 ? note() : value(1);
      if (rnd() < 0.2) m[pick(keys)] = value(2);
    }
    const fromFrame = rnd() < 0.1;
    try {
      if (fromFrame) postFromFrame(m);
      else window.postMessage(m, location.origin);
      ++posted;
    } catch (e) {
      continue;
    }
    const wellFormed = !fromFrame && m !== null && typeof m === "object" && m.source === "morvane-web" &&
                       typeof m.requestId === "string" && (m.type === "GET_ACTIVE_EHR" || m.type === "TRANSFER_NOTE");
    if (wellFormed) expected.set(m.requestId, m.type + "_RESPONSE");
  }
  // A last request of known shape: once its answer is in, every earlier one has had its chance.
  const deadline = Date.now() + 8000;
  while (answers.length < expected.size && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  const control = new Promise((resolve) => addEventListener("message", (e) => {
    if (e.data && e.data.requestId === "control" && e.data.source === "morvane-extension") resolve();
  }));
  window.postMessage({ source: "morvane-web", type: "GET_ACTIVE_EHR", requestId: "control" }, location.origin);
  await Promise.race([control, new Promise((r) => setTimeout(r, 3000))]);
  await new Promise((r) => setTimeout(r, 200));
  removeEventListener("message", onAnswer);
  frame.remove();

  const problems = [...errors];
  // Names in the summary: the request's number only (its id may hold any text).
  const name = (id) => (typeof id === "string" ? id.split("-")[0] : typeof id);
  const seen = new Map();
  for (const a of answers) {
    if (a.requestId === "control") continue;
    const want = expected.get(a.requestId);
    if (!want) problems.push("answered what it must not: " + name(a.requestId));
    else if (want !== a.type) problems.push(`answered ${name(a.requestId)} with ${a.type}`);
    if (!a.fromWindow) problems.push("an answer from elsewhere: " + name(a.requestId));
    seen.set(a.requestId, (seen.get(a.requestId) || 0) + 1);
  }
  for (const [id, n] of seen) if (n > 1) problems.push(`answered ${name(id)} ${n} times`);
  for (const id of expected.keys()) if (!seen.has(id)) problems.push("no answer to " + name(id));
  if (frameAnswers) problems.push(`${frameAnswers} answers reached the frame`);
  const kinds = [...expected.values()];
  return JSON.stringify({ posted, problems,
                          lookups: kinds.filter((k) => k === "GET_ACTIVE_EHR_RESPONSE").length,
                          transfers: kinds.filter((k) => k === "TRANSFER_NOTE_RESPONSE").length });
}))JS";

TEST_F(BridgeAnswers, MessagesOfRandomShapeAreAnsweredOnlyWhenWellFormed) {
  answer("ehr_get_active", *json::parse(R"({"ehr":"cosmic","displayName":"Cosmic"})"));
  answer("ehr_transfer", *json::parse(R"({"success":true})"));
  // Calls left by earlier cases would otherwise show up in the first comparison below.
  take_args();
  // Found by this generator: text with a lone surrogate made the call unreadable to the host, so
  // the request was never answered. It now arrives with U+FFFD in its place.
  const std::string tag = "morvane-extension,1,morvane-dictate ";
  EXPECT_EQ(respond(R"({ type: "GET_ACTIVE_EHR", requestId: "lone", preferredEhr: "a\ud800b" })"),
            tag + R"({"type":"GET_ACTIVE_EHR_RESPONSE","requestId":"lone","ehr":"cosmic","displayName":"Cosmic",)"
                  R"("tabId":null,"url":null,"title":null})");
  // Here the key and the value each hold half of a surrogate pair, so the replacement has to reach
  // into the names of nested members too.
  EXPECT_EQ(respond(R"({ type: "TRANSFER_NOTE", requestId: "lone", targetEhr: "x", payload: { "\udc00": "\ud83d" } })"),
            tag + R"({"type":"TRANSFER_NOTE_RESPONSE","requestId":"lone","success":true})");
  // EF BF BD is U+FFFD in UTF-8. The literal is split before the b because a hex escape takes all
  // hex digits that follow, so \xBDb would be read as one number.
  EXPECT_THAT(take_args(), ElementsAre("ehr_get_active {\"preferredEhr\":\"a\xEF\xBF\xBD" "b\"}",
                                       "ehr_transfer {\"targetEhr\":\"x\",\"payload\":{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}}"));
  // A note nested deeper than the host reads was never answered either; now the call fails.
  EXPECT_THAT(respond(R"({ type: "TRANSFER_NOTE", requestId: "deep", targetEhr: "x",
                           payload: (() => { let v = {}; for (let i = 0; i < 200; ++i) v = { v }; return v; })() })"),
              ::testing::StartsWith(tag + R"({"type":"TRANSFER_NOTE_RESPONSE","requestId":"deep","success":false,)"
                                          R"("error":"the call could not be read: recursion limit exceeded at line 1)"));
  // The call failed while it was being read, before the handler saw it, so nothing was recorded.
  EXPECT_THAT(take_args(), IsEmpty());
  // CI runs four seeds; MORVANE_BRIDGE_FUZZ_SEEDS=<n> runs seeds 1 to n for a longer search.
  std::vector<std::uint32_t> seeds = {1u, 2u, 3u, 20261227u};
  // Text that is no number, zero and negative values all fail this test and leave the usual seeds
  // in place.
  if (const char* n = std::getenv("MORVANE_BRIDGE_FUZZ_SEEDS"); n && std::atoi(n) > 0) {
    seeds.clear();
    for (int i = 1; i <= std::atoi(n); ++i) seeds.push_back(static_cast<std::uint32_t>(i));
  }
  for (const std::uint32_t seed : seeds) {
    SCOPED_TRACE(seed);
    // The fuzzer is an argument and not the format string, so its braces need no doubling. It is a
    // function in parentheses, called here with the seed and 150 messages. A seed fixes the whole
    // sequence, so the one named in the trace is enough to repeat a failure.
    const json::Value got = morvane::testing::page_eval(*host_, "morvane", fmt::format("{}({}, 150)", message_fuzzer, seed));
    ASSERT_TRUE(got.is_string()) << json::to_compact(got);
    auto summary = json::parse(got.as_string());
    ASSERT_TRUE(summary) << got.as_string();
    EXPECT_EQ(json::to_compact(*summary->find("problems")), "[]");
    // This and the count of well-formed requests guard against an empty success: a generator that
    // posts little or nothing valid would also report no problems.
    EXPECT_GT(summary->find("posted")->as_u64(), 100u);
    const std::uint64_t lookups = summary->find("lookups")->as_u64();
    const std::uint64_t transfers = summary->find("transfers")->as_u64();
    EXPECT_GT(lookups + transfers, 20u) << "the generator makes well-formed requests too";
    // Each well-formed lookup reached its command once, and no other command was called; a
    // transfer whose note cannot be sent as JSON is answered without reaching the command.
    std::uint64_t lookup_calls = 0, transfer_calls = 0, others = 0;
    // The space after the name makes sure that the whole command matches. Taking the list here
    // also empties it for the next seed.
    for (const std::string& call : take_args()) {
      if (call.starts_with("ehr_get_active ")) ++lookup_calls;
      else if (call.starts_with("ehr_transfer ")) ++transfer_calls;
      else ++others;
    }
    EXPECT_EQ(lookup_calls, lookups + 1) << "and the control request";
    // Payloads may hold BigInts, as in the case above, and those fail before the call, so this is
    // only an upper limit. That each of them was answered all the same is checked in the page and
    // would be listed under problems.
    EXPECT_LE(transfer_calls, transfers);
    EXPECT_EQ(others, 0u);
  }
}

}  // namespace
}  // namespace morvane::shell
