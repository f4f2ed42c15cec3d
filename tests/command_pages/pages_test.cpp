// Command calls from real pages: the local page of the main window, the overlay and the hosted
// web app's view (a page served on 127.0.0.1), each calling through the framework's page API in
// Chromium. The caller's identity is what the browser reports, and the permission layer with the
// program's manifest decides before the dispatcher answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/web_app_window.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/brotli_text.hpp"
#include "chromium/page_wait.hpp"
#include "framework/chromium/host.hpp"
#include "manifest/app_config.hpp"
#include "manifest/permissions.hpp"
#include "platform/sim/privacy.hpp"
#include "platform/sim/shell.hpp"

namespace morvane::commands {
namespace {

// A web server on 127.0.0.1 that answers every request with one small page.
class PageServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back into port_, so two servers can run side by side. The thread starts last, when the socket
  // already listens and port_ is set.
  PageServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // serve() uses fd_ until it returns, so the thread is told to stop and joined before the socket
  // is closed. The 50 ms poll timeout bounds how long an idle server holds up the join.
  ~PageServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  // Takes one connection at a time and sends the same reply whatever the path, so /notes and
  // /login both load. One read is enough because the content of the request is not looked at.
  void serve() {
    const std::string body = "<!doctype html><title>web app</title><p>web app</p>";
    const std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(),
        body);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      (void)!read(c, buf, sizeof buf);
      (void)!write(c, reply.data(), reply.size());
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Member order matters: the constructor body needs the servers' ports. The two servers have
// different ports and therefore different origins, which is how web_app can be granted commands
// while elsewhere is not.
struct Pages {
  PageServer web_app;
  PageServer elsewhere;
  std::shared_ptr<platform::sim::SimShell> shell = std::make_shared<platform::sim::SimShell>();
  std::shared_ptr<framework::chromium::ChromiumHost> host;
  std::optional<framework::App> app;
  std::thread loop;

  Pages() {
    auto started = framework::chromium::ChromiumHost::start();
    if (!started) throw std::runtime_error(started.error().full());
    host = *started;
    framework::AssetTable assets;
    assets.files.push_back({"/index.html", testing::brotli_text("<!doctype html><title>local</title><p>local</p>")});
    auto context = manifest::build_app_context(std::move(assets));
    // The access rules are read from context here because context is moved into build() further
    // down. The web app's capability is added at run time, since its origin holds a port that is
    // known only once the server listens.
    auto access = std::make_shared<framework::acl::AccessControl>(context.access);
    auto granted = access->add_capability(manifest::web_app_capability(web_app.origin()));
    EXPECT_TRUE(granted) << granted.error().full();
    CommandEnvironment env;
    env.platform.shell = shell;
    env.platform.privacy = std::make_shared<platform::sim::SimPrivacy>();
    std::string origin = web_app.origin();
    // The lambda keeps its own copy of the origin, since it is called after this constructor's
    // local is gone.
    env.web_session.web_app_origin = [origin] { return std::optional<std::string>(origin); };
    framework::Builder builder;
    builder.invoke_gate(framework::acl::invoke_gate(access)).invoke_handler(make_invoke_handler(std::move(env)));
    auto built = builder.build(std::move(context), host);
    if (!built) throw std::runtime_error(built.error().full());
    app.emplace(std::move(*built));
    EXPECT_TRUE(framework::testing::open_main_with_web_app_view(app->handle(), web_app.origin() + "/notes"));
    // The event loop gets its own thread so that the test's thread is free to evaluate scripts in
    // the pages and wait for them.
    loop = std::thread([this] { app->run(nullptr); });
  }
  // The loop's lambda reaches app through this, so run() has to return and the thread be joined
  // before the members go. Destroying a thread that is still joinable would also end the process.
  ~Pages() {
    app->handle().exit(0);
    loop.join();
  }

  json::Value eval(std::string_view view, std::string expr) { return testing::page_eval(*host, view, std::move(expr)); }
  bool until_loaded(std::string_view view, std::string_view url_start) {
    return testing::page_loaded(*host, view, url_start);
  }
  // "ok <answer>" or "err <text>" of one call from the page in `view`.
  std::string invoke(std::string_view view, std::string_view command, std::string_view args = "{}") {
    // args is pasted in as JavaScript source, so callers may write {url: "..."} with a bare key,
    // while the command name is quoted as a string. Both outcomes of the promise become text; a
    // value of another kind is shown as compact JSON, so it turns up in the failed comparison.
    auto v = eval(view, fmt::format("window.__MORVANE_INTERNALS__.invoke({}, {}).then((v) => 'ok ' + JSON.stringify(v), "
                                    "(e) => 'err ' + String(e))",
                                    json::quote(command), args));
    return v.is_string() ? v.as_string() : json::to_compact(v);
  }
};

TEST(CommandPages, EachPageReachesOnlyItsCommands) {
  Pages pages;
  ASSERT_TRUE(pages.until_loaded("main", framework::local_origin));
  ASSERT_TRUE(pages.until_loaded("overlay", framework::local_origin));
  ASSERT_TRUE(pages.until_loaded("morvane", pages.web_app.origin()));
  const std::string app_info = R"(ok {"version":"0.3.2","updateReady":null})";
  // One loop covers both ends: app_info is open to all three views and logout to none of them.
  for (const char* view : {"main", "overlay", "morvane"}) {
    EXPECT_EQ(pages.invoke(view, "app_info"), app_info) << view;
    EXPECT_EQ(pages.invoke(view, "logout"), "err Command logout not allowed by ACL") << view;
  }
  EXPECT_EQ(pages.invoke("main", "get_permission_status"),
            R"(ok {"microphone":true,"accessibility":true,"inputMonitoring":true})");
  EXPECT_EQ(pages.invoke("morvane", "get_permission_status"), "err Command get_permission_status not allowed by ACL");
  EXPECT_EQ(pages.invoke("morvane", "open_url", R"({url: "https://evil.test/"})"),
            "err Command open_url not allowed by ACL");
  EXPECT_EQ(pages.invoke("main", "open_url", R"({url: "https://www.morvane.test/help"})"), "ok null");
  EXPECT_EQ(pages.invoke("overlay", "auth_web_session", "{loggedIn: true}"),
            "err Command auth_web_session not allowed by ACL");
  // Past the permission layer: this application registered no controller.
  EXPECT_EQ(pages.invoke("morvane", "auth_web_session", "{loggedIn: true}"),
            "err state not managed for field `core` on command `auth_web_session`: it must be registered with manage() "
            "before use");
  EXPECT_EQ(pages.invoke("morvane", "describe_hotkey", R"({hotkey: 5})"),
            "err invalid args `hotkey` for command `describe_hotkey`: invalid type: integer `5`, expected a string");
  // The web app's refused open_url ran before the allowed one, so a single entry here shows that
  // the refusal stopped it before the shell.
  EXPECT_THAT(pages.shell->opened_urls(), ::testing::ElementsAre("https://www.morvane.test/help"));

  // The same view once it shows a page of another origin gets nothing.
  ASSERT_TRUE(pages.app->handle().get_webview("morvane")->navigate(pages.elsewhere.origin() + "/login"));
  // Without this wait the next call could still run in the old page, whose origin is allowed, and
  // would be answered.
  ASSERT_TRUE(pages.until_loaded("morvane", pages.elsewhere.origin()));
  EXPECT_EQ(pages.invoke("morvane", "app_info"), "err Command app_info not allowed by ACL");
}

}  // namespace
}  // namespace morvane::commands
