// The framework on the Chromium host: real pages in a real browser, the framework's loop on a
// thread of its own, a small embedded front-end of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include "framework/brotli_text.hpp"
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "framework/app.hpp"
#include "chromium/page_wait.hpp"
#include "framework/chromium/browser.hpp"
#include "framework/chromium/host.hpp"

namespace morvane::framework::chromium {
namespace {

using ::testing::HasSubstr;

using testing::brotli_text;

// The pages write what their scripts saw into window globals, which the tests read later through
// evaluate. The order list is extended with concat, not assigned, so an entry left there by an
// earlier script stays in front of "page".
AssetTable test_assets() {
  AssetTable t;
  auto add = [&](std::string path, std::string_view body) { t.files.push_back({std::move(path), brotli_text(body)}); };
  add("/index.html", R"(<!doctype html><title>t</title><script>
    window.order = (window.order || []).concat(["page"]);
    window.hadApi = typeof window.__MORVANE_INTERNALS__ === "object";
    window.rawBinding = typeof window.__morvaneIpcSend;
  </script><script src="/app.js"></script>)");
  add("/app.js", "window.scriptServed = true;");
  add("/second.html", R"(<!doctype html><script>
    window.order = (window.order || []).concat(["page"]);
    window.hadApi = typeof window.__MORVANE_INTERNALS__ === "object";
  </script>)");
  // One frame shares the page's origin through srcdoc, the other is a data: document with an
  // origin of its own, and each posts one report to the parent. The raw binding call sits in a try
  // block because the name is undefined in the frame: without the catch, the exception would end
  // the script before its report.
  add("/frames.html", R"(<!doctype html>
    <iframe id="same" srcdoc="<script>
      window.sameApi = typeof window.__MORVANE_INTERNALS__;
      try { window.__morvaneIpcSend(JSON.stringify({id: 1, cmd: 'echo', args: {from: 'iframe'}})); } catch (e) {}
      parent.postMessage('same:' + window.sameApi, '*');
    </script>"></iframe>
    <iframe id="data" src="data:text/html,<script>parent.postMessage('data:' + typeof window.__MORVANE_INTERNALS__, '*')</script>"></iframe>
    <script>window.frameReports = []; addEventListener('message', (e) => window.frameReports.push(String(e.data)));</script>)");
  return t;
}

// The single window is declared in the configuration, so a test finds "main" without creating it.
// Its view carries the same label, which is why the records below read "main main".
Context test_context() {
  Context ctx;
  ctx.config.product_name = "Morvane";
  ctx.config.identifier = "ai.morvane.test";
  ctx.assets = test_assets();
  WindowDefinition main;
  main.label = "main";
  main.url = "index.html";
  ctx.config.windows = {main};
  return ctx;
}

// Filled by the callbacks that Rig registers and read by the test's thread. The get method returns
// a copy, so a caller can walk the list without holding the lock while more entries arrive.
struct Seen {
  std::mutex mu;
  std::vector<std::string> calls;  // "command view window url"
  std::vector<std::string> gate_urls;
  std::vector<std::string> destroyed;
  // The reply handle of a "keep" call, held so that a test can answer after the calling page is
  // gone. The add and get methods do not cover it, so the handler and the waiting test lock mu
  // themselves.
  std::optional<Responder> kept;
  void add(std::vector<std::string>& to, std::string s) {
    std::lock_guard lock(mu);
    to.push_back(std::move(s));
  }
  std::vector<std::string> get(const std::vector<std::string>& from) {
    std::lock_guard lock(mu);
    return from;
  }
};

// One application on the Chromium host with its loop running.
struct Rig {
  std::shared_ptr<ChromiumHost> host;
  std::optional<App> app;
  std::thread loop;
  int code = -1;
  Seen seen;

  // Start the browser, build the application on it, and only then run the loop on its own thread.
  // Failures throw because fatal test assertions cannot be used in a constructor. The callbacks
  // capture this, so the rig has to stay at one address; its mutex already rules out copying and
  // moving.
  explicit Rig(std::function<void(Builder&)> extra = {}, HostOptions options = {}) {
    auto started = ChromiumHost::start(options);
    if (!started) throw std::runtime_error(started.error().full());
    host = *started;
    Builder b;
    // The gate is asked before the handler: a text refuses the call and becomes its error, nullopt
    // lets it through. The URL is recorded before the decision, so gate_urls also holds refused
    // calls while calls holds only those that passed.
    b.invoke_gate([this](const AppHandle&, const InvokeCall& call) -> std::optional<std::string> {
       seen.add(seen.gate_urls, call.url);
       // The slash closes the host name. Without it, a longer host name that merely begins with
       // the local one would match the prefix too.
       if (!call.url.starts_with(std::string(local_origin) + "/")) return fmt::format("Command {} not allowed by ACL", call.command);
       return std::nullopt;
     })
        .invoke_handler([this](const AppHandle&, InvokeCall& call) {
          seen.add(seen.calls, fmt::format("{} {} {} {}", call.command, call.webview_label, call.window_label, call.url));
          if (call.command == "echo") {
            call.responder.resolve(call.args);
            return true;
          }
          // Replies with the length of the first argument's string, so {s: "xxx"} gives 3. It
          // expects an object with at least one string member; a bare number such as 5 fails here,
          // and the test of bad input relies on that failure reaching only the one caller.
          if (call.command == "size") {
            call.responder.resolve(json::Value(call.args.as_object().begin()->second.as_string().size()));
            return true;
          }
          if (call.command == "keep") {
            // Returning true claims the command although no reply has been sent, so the page's
            // promise stays pending until the test resolves the stored responder.
            std::lock_guard lock(seen.mu);
            seen.kept = call.responder;
            return true;
          }
          // False means that nobody took the command, and the page then receives "command nope not
          // found" for a call named nope.
          return false;
        });
    if (extra) extra(b);
    auto built = b.build(test_context(), host);
    if (!built) throw std::runtime_error(built.error().full());
    app.emplace(std::move(*built));
    // The app is in place before this thread starts, since the thread uses it at once. The exit
    // code is written here and read only after the join in stop, which is what makes the plain int
    // sufficient.
    loop = std::thread([this] {
      code = app->run([this](const AppHandle&, const RunEvent& ev) {
        if (auto* w = std::get_if<WindowRunEvent>(&ev); w && w->kind == WindowEventKind::destroyed)
          seen.add(seen.destroyed, w->label);
      });
    });
  }
  // Covers tests that return early from a failed assertion: destroying a thread that is still
  // joinable would terminate the whole test program. After an explicit stop the thread is no
  // longer joinable, so nothing is stopped twice.
  ~Rig() {
    if (loop.joinable()) stop();
  }
  // Call it at most once, because joining a thread a second time throws. The exit request must
  // come first, or the join would wait for a loop that nobody has asked to end.
  int stop() {
    app->handle().exit(0);
    loop.join();
    return code;
  }
  json::Value eval(std::string_view view, std::string expr) { return testing::page_eval(*host, view, std::move(expr)); }
  // Waits (for the browser, at most 20 s) until `expr` is true in the view.
  bool until(std::string_view view, const std::string& expr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      // The double negation turns any value into a boolean. An evaluation that fails or times out
      // comes back from page_eval as a text, which is not a boolean, so it counts as "not yet" and
      // the loop tries again.
      auto v = eval(view, "!!(" + expr + ")");
      if (v.is_bool() && v.as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool until_loaded(std::string_view view, std::string_view url_start = {}) {
    return testing::page_loaded(*host, view, url_start);
  }
};

// A loopback HTTP peer answering every request with one page (another origin than the local one).
struct PagePeer {
  int fd = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  explicit PagePeer(std::string body) {
    // The zeroed address leaves the port at 0, which makes the system pick a free one, so tests
    // running side by side do not compete for a fixed number. The real port is read back with
    // getsockname after the bind, before the thread starts.
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // The page text is moved into the thread's own closure, because the constructor's parameter is
    // gone once the constructor returns.
    thread = std::thread([this, body = std::move(body)] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit lets the loop look at the stop flag regularly. Blocking in accept
        // instead would leave the destructor's join waiting for a connection that may never come.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        // The browser opens spare connections that carry no request: give each a moment only.
        timeval wait{0, 200'000};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // The whole request is read first: closing with unread bytes would reset the connection.
        std::string request;
        char buf[4096];
        // A blank line ends the headers, and a page request has no body after it. The search
        // covers all the text gathered so far, since the four closing characters may be split
        // between two reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                        body.size(), body);
        // A connection that timed out or closed before its headers were complete gets no reply and
        // is not counted, so served counts answered requests and not the browser's spare
        // connections.
        if (request.find("\r\n\r\n") != std::string::npos) {
          ++served;
          (void)!write(c, reply.data(), reply.size());
        }
        close(c);
      }
    });
  }
  // The thread is joined before the descriptor is closed. In the other order the thread could poll
  // a closed number, or one the process has meanwhile reused for something else.
  ~PagePeer() {
    stop = true;
    thread.join();
    close(fd);
  }
};

// The call text is appended to the internals object, for example invoke("echo", 1). Success and
// rejection both become ordinary values, here {"ok":1} or {"err":"..."}, so a test can compare a
// refusal like any other answer. Doubled braces are literal braces to the formatter.
json::Value invoke_in(Rig& rig, std::string_view view, std::string_view call,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  return testing::page_eval(
      *rig.host, view,
      fmt::format("window.__MORVANE_INTERNALS__.{}.then((v) => ({{ok: v}}), (e) => ({{err: String(e)}}))", call), limit);
}

TEST(ChromiumHost, ServesTheFrontEndAndAnswersACallFromTheTopFrameWithTheBrowsersCallerIdentity) {
  Rig rig;
  ASSERT_TRUE(rig.until_loaded("main", local_origin));
  EXPECT_EQ(rig.eval("main", "window.scriptServed"), json::Value(true));
  EXPECT_EQ(rig.eval("main", "window.hadApi"), json::Value(true));
  EXPECT_EQ(rig.eval("main", "window.rawBinding"), json::Value("undefined")) << "the page never sees the binding";
  EXPECT_EQ(rig.eval("main", "JSON.stringify(window.__MORVANE_INTERNALS__.metadata)"),
            json::Value(R"({"currentWindow":{"label":"main"},"currentWebview":{"label":"main","windowLabel":"main"}})"));
  auto answer = invoke_in(rig, "main", R"(invoke("echo", {x: 1, s: "å"}))");
  EXPECT_EQ(json::to_compact(answer), R"({"ok":{"x":1,"s":"å"}})");
  // Compared before the unknown command is tried, because the handler records a command before it
  // decides whether it knows it; a later look would also find nope.
  EXPECT_THAT(rig.seen.get(rig.seen.calls),
              ::testing::ElementsAre("echo main main https://morvane.localhost/index.html"));
  EXPECT_EQ(json::to_compact(invoke_in(rig, "main", R"(invoke("nope"))")), R"({"err":"command nope not found"})");
  EXPECT_EQ(rig.eval("main", "fetch('/missing.txt').then(r => r.status)"), json::Value(404));
  auto png = rig.host->screenshot("main").get();
  ASSERT_TRUE(png) << png.error().full();
  // A PNG file starts with the byte 0x89 followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(rig.stop(), 0);
}

TEST(ChromiumHost, TheInitialisationScriptRunsBeforeThePagesScriptsOnEveryNavigation) {
  Rig rig;
  WebViewDefinition def;
  def.label = "side";
  def.url = "index.html";
  // This assigns the list while the page appends to it, so the final list shows the order: running
  // after the page would leave only the init entry, and not running at all would leave only
  // "page".
  def.initialization_script = "window.order = ['init:' + typeof window.__MORVANE_INTERNALS__];";
  ASSERT_TRUE(rig.app->handle().get_window("main")->add_webview(def));
  ASSERT_TRUE(rig.until_loaded("side", local_origin));
  EXPECT_EQ(json::to_compact(rig.eval("side", "window.order")), R"(["init:object","page"])");
  ASSERT_TRUE(rig.app->handle().get_webview("side")->navigate("second.html"));
  ASSERT_TRUE(rig.until_loaded("side", "https://morvane.localhost/second.html"));
  // A new document starts with a fresh window object, so the init entry can only be there because
  // the script ran again for this navigation.
  EXPECT_EQ(json::to_compact(rig.eval("side", "window.order")), R"(["init:object","page"])");
  EXPECT_EQ(rig.eval("side", "window.hadApi"), json::Value(true));
}

TEST(ChromiumHost, CallsFromFramesAndFromAForeignOriginNeverReachTheHandler) {
  Rig rig;
  ASSERT_TRUE(rig.until_loaded("main", local_origin));
  ASSERT_TRUE(rig.app->handle().get_webview("main")->navigate("frames.html"));
  ASSERT_TRUE(rig.until_loaded("main", "https://morvane.localhost/frames.html"));
  ASSERT_TRUE(rig.until("main", "window.frameReports && window.frameReports.length == 2"));
  // The two frames load independently and may report in either order; sorting makes the comparison
  // stable. The srcdoc frame shares the page's origin and still reports undefined, so what matters
  // is being the top frame, not the origin.
  auto reports = json::to_compact(rig.eval("main", "window.frameReports.sort()"));
  EXPECT_EQ(reports, R"(["data:undefined","same:undefined"])") << "frames get no framework script";
  // A call through the page's own API still works beside the refused frame call.
  EXPECT_EQ(json::to_compact(invoke_in(rig, "main", R"(invoke("echo", 1))")), R"({"ok":1})");
  for (auto& c : rig.seen.get(rig.seen.calls)) EXPECT_THAT(c, ::testing::Not(HasSubstr("iframe")));

  // A document of another origin in the view: its calls carry its own URL and the gate refuses them.
  ASSERT_TRUE(rig.app->handle().get_webview("main")->navigate("data:text/html,<title>elsewhere</title>"));
  ASSERT_TRUE(rig.until_loaded("main", "data:"));
  EXPECT_EQ(json::to_compact(invoke_in(rig, "main", R"(invoke("echo", {}))")),
            R"({"err":"Command echo not allowed by ACL"})");
  EXPECT_THAT(rig.seen.get(rig.seen.gate_urls).back(), ::testing::StartsWith("data:text/html"));
  // Nor may it listen, so it gets no events.
  EXPECT_EQ(json::to_compact(invoke_in(rig, "main", R"(listen("test://ping", () => {}))")),
            R"({"err":"Command plugin:event|listen not allowed by ACL"})");
  EXPECT_TRUE(rig.app->handle().page_listeners().empty());
  // The one entry is the echo made from frames.html. The echo from the data: document was recorded
  // by the gate but stopped there.
  EXPECT_EQ(rig.seen.get(rig.seen.calls).size(), 1u);
}

// A frame of another site is a target of its own: it runs (it is let go at once), but gets
// neither the framework's script nor the binding.
TEST(ChromiumHost, AFrameOfAnotherSiteGetsNoBridge) {
  // Declared before the rig and therefore destroyed after it, so the server is still there for as
  // long as the application runs.
  PagePeer peer(R"(<script>parent.postMessage("cross:" + typeof window.__MORVANE_INTERNALS__ + ":" +
                    typeof window.__morvaneIpcSend, "*")</script>)");
  // The test's peer is a loopback address, which the browser keeps pages of other origins from.
  HostOptions options;
  options.browser.extra_args = {"--disable-features=LocalNetworkAccessChecks,PrivateNetworkAccessChecks"};
  Rig rig({}, options);
  ASSERT_TRUE(rig.until_loaded("main", local_origin));
  // The message listener is added before the frame, so the frame's report cannot arrive unheard.
  // The final true gives the evaluation a plain value to return.
  rig.eval("main", fmt::format(R"(window.frameReports = []; addEventListener("message", (e) => window.frameReports.push(String(e.data)));
    const f = document.createElement("iframe"); f.src = "http://127.0.0.1:{}/"; document.body.appendChild(f); true)",
                               peer.port));
  ASSERT_TRUE(rig.until("main", "window.frameReports.length >= 1"))
      << "requests served: " << peer.served.load() << " " << json::to_compact(rig.eval("main", "[document.body.innerHTML, window.frameReports]"));
  EXPECT_EQ(rig.eval("main", "window.frameReports[0]"), json::Value("cross:undefined:undefined"));
  EXPECT_TRUE(rig.seen.get(rig.seen.calls).empty());
}

TEST(ChromiumHost, TheViewsPermissionHandlerGrantsDevicePermissionsToItsOrigin) {
  Rig rig;
  std::mutex mu;
  std::vector<std::string> origins;
  WebViewDefinition def;
  def.label = "web";
  def.url = "index.html";
  def.on_permission_request = [&](std::string_view origin, PermissionKind kind) {
    std::lock_guard lock(mu);
    origins.emplace_back(origin);
    // Only the microphone is decided here. For every other kind, ask leaves the state to the
    // browser, so the camera check below rules out "granted" without naming the state it expects.
    return kind == PermissionKind::microphone ? PermissionDecision::allow : PermissionDecision::ask;
  };
  ASSERT_TRUE(rig.app->handle().get_window("main")->add_webview(def));
  ASSERT_TRUE(rig.until_loaded("web", local_origin));
  EXPECT_EQ(rig.eval("web", "navigator.permissions.query({name: 'microphone'}).then((p) => p.state)"), json::Value("granted"));
  EXPECT_NE(rig.eval("web", "navigator.permissions.query({name: 'camera'}).then((p) => p.state)"), json::Value("granted"))
      << "left to the browser";
  std::lock_guard lock(mu);
  ASSERT_FALSE(origins.empty());
  EXPECT_EQ(origins.front(), local_origin);
}

TEST(ChromiumHost, EmittedEventsReachOnlyPagesThatListen) {
  Rig rig;
  ASSERT_TRUE(rig.until_loaded("main", local_origin));
  // The function that ends the listening is kept in the page, because a function cannot travel
  // back as JSON. Returning true from inside then means the registration is complete before the
  // first event is emitted.
  auto unlisten = rig.eval("main", R"(window.got = [];
    window.__MORVANE_INTERNALS__.listen("test://ping", (e) => window.got.push(e)).then((u) => { window.unlisten = u; return true; }))");
  ASSERT_EQ(unlisten, json::Value(true));
  json::Value payload = json::Value::object();
  payload.push("n", 1);
  ASSERT_TRUE(rig.app->handle().emit("test://ping", payload));
  ASSERT_TRUE(rig.app->handle().emit("test://other", payload));
  ASSERT_TRUE(rig.until("main", "window.got.length >= 1"));
  EXPECT_EQ(json::to_compact(rig.eval("main", "window.got")), R"([{"event":"test://ping","payload":{"n":1}}])");
  ASSERT_EQ(rig.eval("main", "window.unlisten().then(() => true)"), json::Value(true));
  ASSERT_TRUE(rig.app->handle().emit("test://ping", payload));
  // The absence of an event cannot be waited for directly, so a full round trip from the page is
  // placed between the emit and the count, which must still be 1.
  EXPECT_EQ(json::to_compact(invoke_in(rig, "main", R"(invoke("echo", 2))")), R"({"ok":2})");  // after the emit
  EXPECT_EQ(rig.eval("main", "window.got.length"), json::Value(1));
  EXPECT_TRUE(rig.app->handle().page_listeners().empty());
}

TEST(ChromiumHost, AnExternalLinkAndANewWindowGoThroughTheViewsHandlers) {
  Rig rig;
  std::mutex mu;
  std::vector<std::string> asked;
  WebViewDefinition def;
  def.label = "web";
  def.url = "index.html";
  // Asked for the view's first page as well as for later links, so the list also holds the index
  // page. Returning false for other origins keeps the view where it is.
  def.on_navigation = [&](std::string_view url) {
    std::lock_guard lock(mu);
    asked.push_back("navigate " + std::string(url));
    return url.starts_with(local_origin);
  };
  def.on_new_window = [&](std::string_view url) {
    std::lock_guard lock(mu);
    asked.push_back("window " + std::string(url));
    return NewWindowDecision::deny;
  };
  ASSERT_TRUE(rig.app->handle().get_window("main")->add_webview(def));
  ASSERT_TRUE(rig.until_loaded("web", local_origin));
  rig.eval("web", "location.href = 'https://external.invalid/page'; true");
  rig.eval("web", "window.open('https://external.invalid/popup'); true");
  // Each evaluation returns as soon as its script has run, which may be before the handlers are
  // asked, so both entries are polled for rather than checked at once.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto has = [&](std::string s) {
    std::lock_guard lock(mu);
    return std::find(asked.begin(), asked.end(), s) != asked.end();
  };
  while (std::chrono::steady_clock::now() < end &&
         !(has("navigate https://external.invalid/page") && has("window https://external.invalid/popup")))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(has("navigate https://morvane.localhost/index.html"));
  EXPECT_TRUE(has("navigate https://external.invalid/page"));
  EXPECT_TRUE(has("window https://external.invalid/popup"));
  EXPECT_THAT(*rig.host->url("web"), ::testing::StartsWith(local_origin)) << "the view stayed on its page";
  EXPECT_EQ(json::to_compact(invoke_in(rig, "web", R"(invoke("echo", 3))")), R"({"ok":3})");
}

TEST(ChromiumHost, BadInputNeverCrashesHangsOrLeavesACallUnanswered) {
  base::install_panic_hook();
  Rig rig;
  ASSERT_TRUE(rig.until_loaded("main", local_origin));
  // Arguments that are not an object reach the handler, which fails only its own call.
  EXPECT_EQ(json::to_compact(invoke_in(rig, "main", R"(invoke("size", 5))")), R"({"err":"command size failed unexpectedly"})");
  // A payload of many megabytes: on a loaded machine its way through the page, the bridge and
  // back can take longer than a small call's limit.
  EXPECT_EQ(json::to_compact(invoke_in(rig, "main", R"(invoke("size", {s: "x".repeat(8 * 1024 * 1024)}))",
                                       std::chrono::seconds(90))),
            R"({"ok":8388608})");
  // Arguments JSON cannot carry are refused in the page.
  EXPECT_THAT(json::to_compact(invoke_in(rig, "main", R"(invoke("echo", {b: 1n}))")), HasSubstr("\"err\""));
  // A reply after the page went away reaches nothing and breaks nothing.
  rig.eval("main", R"(window.__MORVANE_INTERNALS__.invoke("keep"); true)");
  // The keep call above is started without waiting for its promise, since no answer is coming yet.
  // The test polls until the handler has stored the responder, at most 1000 times 5 ms; navigating
  // sooner could remove the page before its call was taken.
  auto kept = [&] {
    std::lock_guard lock(rig.seen.mu);
    return rig.seen.kept.has_value();
  };
  for (int i = 0; i < 1000 && !kept(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(kept());
  ASSERT_TRUE(rig.app->handle().get_webview("main")->navigate("second.html"));
  ASSERT_TRUE(rig.until_loaded("main", "https://morvane.localhost/second.html"));
  // The reply is accepted although its document is gone, and the echo that follows shows that the
  // new document in the same view still gets its own answers.
  EXPECT_TRUE(rig.seen.kept->resolve(json::Value("late")));
  EXPECT_EQ(json::to_compact(invoke_in(rig, "main", R"(invoke("echo", 4))")), R"({"ok":4})");

  // A page that never finishes loading: a peer that accepts and never answers.
  int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing here ever calls accept: the system completes connections from the backlog by itself,
  // so the browser connects, sends its request and waits. The socket stays open until the rig has
  // stopped, because closing it earlier would end the load with an error.
  ASSERT_EQ(listen(server, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  WebViewDefinition stuck;
  stuck.label = "stuck";
  stuck.url = fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port));
  ASSERT_TRUE(rig.app->handle().get_window("main")->add_webview(stuck));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(rig.host->loaded("stuck"));
  // Emitting and closing the window must both succeed while one of its views is still loading.
  EXPECT_TRUE(rig.app->handle().emit("test://ping", nullptr));
  ASSERT_TRUE(rig.app->handle().get_window("main")->close());
  EXPECT_EQ(rig.stop(), 0);
  close(server);
}

TEST(ChromiumHost, AKilledBrowserIsSurvived) {
  Rig rig;
  ASSERT_TRUE(rig.until_loaded("main", local_origin));
  // Taken while the browser is alive, so the test still knows which folder to look for after the
  // kill.
  auto profile = rig.host->profile_folder();
  ASSERT_TRUE(std::filesystem::exists(profile));
  auto pending = rig.host->evaluate("main", "new Promise(() => {})");  // answered only by the end
  rig.host->kill_browser();
  // The wait is bounded because a plain get would hang the whole test run if the request were
  // never answered.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(pending.get()) << "a request in flight is answered with an error";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The kill is noticed on other threads, so the destroyed event is awaited before the window list
  // is checked.
  while (std::chrono::steady_clock::now() < end && rig.seen.get(rig.seen.destroyed).empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(rig.seen.get(rig.seen.destroyed), ::testing::ElementsAre("main"));
  EXPECT_FALSE(rig.host->browser_running());
  EXPECT_TRUE(rig.app->handle().windows().empty());
  WindowDefinition again;
  again.label = "again";
  again.url = "index.html";
  EXPECT_FALSE(rig.app->handle().create_window(again));
  EXPECT_TRUE(rig.app->handle().emit("test://ping", nullptr));
  auto shot = rig.host->screenshot("main").get();
  EXPECT_FALSE(shot);
  EXPECT_EQ(rig.stop(), 0);
  rig.host->loop_ended();
  EXPECT_FALSE(std::filesystem::exists(profile)) << "the profile folder goes with the browser";
}

}  // namespace
}  // namespace morvane::framework::chromium

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves the declaration of this variable to the program; it hands the test's own
// environment to the X server.
extern char** environ;

namespace morvane::framework::chromium {
namespace {

// A visible browser on a private X server: a window's size is its browser window's.
TEST(ChromiumHost, AVisibleBrowserShowsAWindowAtItsSize) {
  // Gives a display from 90 to 98, for example 91 for process 1234, since 1234 % 9 is 1. Test
  // processes running at the same time mostly get different displays, though ids that differ by a
  // multiple of 9 share one.
  const int display = 90 + static_cast<int>(getpid() % 9);
  std::string name = ":" + std::to_string(display);
  std::vector<std::string> args = {"Xvfb", name, "-screen", "0", "1600x1200x24", "-nolisten", "tcp"};
  // These pointers refer to the strings in args, so args must stay unchanged until the spawn. The
  // null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t xvfb = -1;
  // Searches the PATH and returns the error number itself, with 0 for success. A machine without
  // the X server skips the test instead of failing it.
  int rc = posix_spawnp(&xvfb, "Xvfb", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) GTEST_SKIP() << "no Xvfb on this machine";
  // Declared before the host, so on every way out the host is released first and its display
  // afterwards. Waiting for the process after the signal keeps it from staying behind as a zombie.
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } reap{xvfb};
  // The server's socket file shows that it is up, for example X91 for display 91. Starting the
  // browser before it exists could leave it without a display, so the test waits up to 500 times
  // 10 ms.
  auto socket = std::filesystem::path("/tmp/.X11-unix") / ("X" + std::to_string(display));
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(socket));

  HostOptions options;
  options.browser.headless = false;
  options.browser.extra_args = {"--ozone-platform=x11", "--display=" + name};
  auto started = ChromiumHost::start(options);
  ASSERT_TRUE(started) << started.error().full();
  auto host = *started;
  auto built = Builder().build(test_context(), host);
  ASSERT_TRUE(built);
  std::thread loop([&] { built->run({}); });
  auto until = [&](const std::string& expr) {
    for (int i = 0; i < 1000; ++i) {
      // An error, as when the page is not ready yet, makes the result false and simply leads to
      // another try.
      auto r = host->evaluate("main", "!!(" + expr + ")").get();
      if (r && r->is_bool() && r->as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(until("document.readyState === 'complete'"));
  ASSERT_TRUE(built->handle().get_window("main")->set_size({900, 700}));
  // The resize takes effect some time after set_size returns, so the size is polled. The outer
  // measures are used because the request sets the size of the browser window, not of the page
  // inside it.
  EXPECT_TRUE(until("window.outerWidth === 900 && window.outerHeight === 700"))
      << json::to_compact(host->evaluate("main", "[outerWidth, outerHeight]").get().value_or(json::Value()));
  auto png = host->screenshot("main").get();
  EXPECT_TRUE(png && png->substr(1, 3) == "PNG");
  built->handle().exit(0);
  loop.join();
}

}  // namespace
}  // namespace morvane::framework::chromium

namespace morvane::framework::chromium {
namespace {

TEST(BrowserProfiles, OnlyFoldersOfEndedBrowsersAreRemoved) {
  auto root = std::filesystem::temp_directory_path() / ("profiles-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  // The lock is a symbolic link whose target text ends in a process id. The target need not exist,
  // as creating a link does not check it.
  auto make = [&](std::string name, std::optional<std::string> lock) {
    auto dir = root / name;
    std::filesystem::create_directories(dir);
    if (lock) std::filesystem::create_symlink(*lock, dir / "SingletonLock");
    return dir;
  };
  // A process id that has ended: a child that is gone.
  pid_t gone = fork();
  // The child leaves through _exit so that it does not run the parent's exit handlers or flush
  // copied buffers. The parent has to collect it, since an ended process keeps its id until it is
  // waited for.
  if (gone == 0) _exit(0);
  int status = 0;
  waitpid(gone, &status, 0);
  auto ended = make("morvane-browser-ended", "host-" + std::to_string(gone));
  auto live = make("morvane-browser-live", "host-" + std::to_string(getpid()));
  // A folder without a lock may belong to a browser that is just starting, so its age decides:
  // this new one must stay, and the one dated five minutes back must go.
  auto starting = make("morvane-browser-starting", std::nullopt);
  auto unlocked = make("morvane-browser-unlocked", std::nullopt);
  std::filesystem::last_write_time(unlocked, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  // It names the same ended process as the first folder and differs only in its name, so its
  // survival shows that folders with foreign names are left alone.
  auto other = make("someone-else", "host-" + std::to_string(gone));
  remove_abandoned_profiles(root);
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(starting));
  EXPECT_FALSE(std::filesystem::exists(unlocked)) << "its browser ended without removing it";
  EXPECT_TRUE(std::filesystem::exists(other));
  std::filesystem::remove_all(root);
}

// A browser whose helper outlives it, writing into the profile without a pause, as a renderer
// may go on for a moment after its browser was killed: nothing of it stays behind.
TEST(BrowserProfiles, TheFolderOfAKilledBrowserGoesWithItsHelpers) {
  auto root = std::filesystem::temp_directory_path() / ("fake-browser-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  auto script = root / "browser";
  {
    // The inner block closes the file before it is launched; executing a file that is still open
    // for writing fails on Linux.
    std::ofstream out(script);
    // The script takes the profile path from its arguments and starts a background loop that
    // creates one file after another until a write fails. It then replaces itself with sleep, so
    // the launched process id is the sleeper and the writer is a separate child that survives if
    // only that id is killed.
    out << "#!/bin/sh\n"
           "for a; do case \"$a\" in --user-data-dir=*) profile=\"${a#--user-data-dir=}\";; esac; done\n"
           "(i=0; while [ $i -lt 2000000 ]; do i=$((i+1)); : > \"$profile/helper-$i\" || exit 0; done) &\n"
           "exec sleep 60\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  BrowserOptions options;
  options.executable = script.string();
  auto browser = Browser::launch(options, {});
  ASSERT_TRUE(browser) << browser.error().full();
  // A copy, because reset destroys the browser object before the path is used again.
  const auto profile = (*browser)->profile();
  auto writing = [&] {
    std::error_code ec;
    // Waiting for the hundredth file, not the first, means the writer is well under way when the
    // browser is killed.
    return std::filesystem::exists(profile / "helper-100", ec);
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && !writing()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(writing()) << "the helper writes into the profile";
  (*browser)->kill_process();
  // Destroying the object is the step after which the folder must be gone, even though the helper
  // was writing into it until then.
  browser->reset();
  EXPECT_FALSE(std::filesystem::exists(profile)) << "the profile folder goes with the browser";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(profile)) << "and nothing writes into it again";
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace morvane::framework::chromium
