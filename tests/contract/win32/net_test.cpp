// WinHTTP against the Linux-side peers scripts/windows-test starts (tests/contract/peer); their
// URLs come in MORVANE_CONTRACT_PEERS.

#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/asio.hpp"
#include "platform/win32/winhttp.hpp"

namespace morvane::platform::win32 {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Texts held in variables: GCC 12 cannot keep a string literal alive across a co_await.
const std::string session_start = R"({"type":"session.start"})";
// The length is given because the first byte is zero: read as a C string, this would be empty.
const std::string three_bytes("\x00\x01\x02", 3);

// The addresses of the peers, named after how they behave. `peers` reads them in the order of
// these fields.
struct Peers {
  std::string http, ws, ws_refusing, stalled_connect, trickling_head;
};

std::optional<Peers> peers() {
  const char* v = std::getenv("MORVANE_CONTRACT_PEERS");
  if (!v) return std::nullopt;
  std::istringstream in(v);
  Peers p;
  // Whitespace separates the addresses. Fewer than five counts as no peers at all, and the fixture
  // then skips its cases.
  if (!(in >> p.http >> p.ws >> p.ws_refusing >> p.stalled_connect >> p.trickling_head)) return std::nullopt;
  return p;
}

// Runs a task to its end. The io_context is kept busy until then: a task waiting on another
// thread's result holds no work of its own.
template <class T>
T run(Task<T> task) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::optional<T> out;
  std::exception_ptr failure;
  // Runs inside `io.run()`, so the locals it refers to are still alive. On failure the value is a
  // default-constructed T and is dropped. Resetting the guard is what lets `io.run()` return.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
    guard.reset();
  });
  io.run();
  // Rethrown on the test's own thread, where GoogleTest reports it. Without a failure `out` has
  // been set.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Gives each case a network object of its own and the peers' addresses. GTEST_SKIP in SetUp also
// keeps the test body from running, so the bodies may rely on `peers_` being filled.
class WinHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = peers();
    if (!p) GTEST_SKIP() << "no test peers (MORVANE_CONTRACT_PEERS): run through scripts/windows-test";
    peers_ = *p;
  }
  Win32Network net_;
  Peers peers_;
};

TEST_F(WinHttp, RequestCarriesExactlyTheGivenHeadersAndBody) {
  HttpRequest r;
  r.method = "POST";
  r.url = peers_.http + "/echo";
  r.headers = {{"Authorization", "Bearer tok"}, {"X-Morvane-Order", "2"}, {"Content-Type", "application/json"}};
  // The check mark takes three bytes in UTF-8, so this body is 16 characters but 18 bytes. The
  // Content-Length check below would catch a length counted in characters.
  r.body = R"({"text":"hej ✓"})";
  auto got = run(net_.request(r));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->status, 200);
  // The peer answers with the request as it arrived: the method on a line, the headers, an empty
  // line and the body. The checks below read it as text.
  const std::string& echo = got->body;
  EXPECT_EQ(echo.rfind("POST\n", 0), 0u) << echo;
  const auto a = echo.find("Authorization: Bearer tok\n");
  const auto b = echo.find("X-Morvane-Order: 2\n");
  const auto c = echo.find("Content-Type: application/json\n");
  ASSERT_NE(a, std::string::npos) << echo;
  ASSERT_NE(b, std::string::npos) << echo;
  ASSERT_NE(c, std::string::npos) << echo;
  // The headers must arrive in the order they were given, not sorted or regrouped.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // HTTP clients often add this header by themselves; the request must carry none that was not
  // asked for.
  EXPECT_EQ(echo.find("User-Agent"), std::string::npos) << echo;
  EXPECT_NE(echo.find("Content-Length: " + std::to_string(r.body->size()) + "\n"), std::string::npos) << echo;
  EXPECT_EQ(echo.substr(echo.find("\n\n") + 2), *r.body);
}

// The scheme in any case, and user information in the address read past: nothing of it is sent.
TEST_F(WinHttp, AddressesAreReadAsEveryClientReadsThem) {
  // Leaves host and port, which the Host header is later expected to hold without the user
  // information.
  const std::string authority = peers_.http.substr(std::string("http://").size());
  HttpRequest r;
  r.method = "POST";
  r.url = "HTTP://someone:secret@" + authority + "/echo";
  r.body = "x";
  auto got = run(net_.request(r));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.find("secret"), std::string::npos) << got->body;
  EXPECT_EQ(got->body.find("Authorization"), std::string::npos) << got->body;
  EXPECT_NE(got->body.find("Host: " + authority + "\n"), std::string::npos) << got->body;

  auto refused = run(net_.request({.method = "GET", .url = "http://" + authority.substr(0, authority.find(':')) + ":0/",
                                   .headers = {}, .body = {}, .timeout = 5s, .max_body_bytes = {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "invalid URL: invalid port number");
}

// An error result is kept for requests that got no usable answer. A 418 is an answer, with its
// status, body and headers.
TEST_F(WinHttp, AnyStatusIsAResponse) {
  auto got = run(net_.request({.method = "GET", .url = peers_.http + "/teapot", .headers = {}, .body = {}, .timeout = 5s, .max_body_bytes = {}}));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(got->status, 418);
  EXPECT_EQ(got->body, "kort och tjock");
  EXPECT_EQ(got->header("content-type"), "text/plain");
}

TEST_F(WinHttp, FailuresAreErrors) {
  struct Case {
    HttpRequest request;
    std::string message;  // empty: any text
  };
  // In turn: a peer slower than 300 ms, a 14-byte body against a limit of 4, a port where no
  // listener is expected, a scheme other than HTTP, and a header value whose line break would
  // start a second header. Fixed texts are expected for the first two; the others need just a
  // message that is not empty.
  const std::vector<Case> cases = {
      {{.method = "GET", .url = peers_.http + "/slow", .headers = {}, .body = {}, .timeout = 300ms, .max_body_bytes = {}}, "request timed out"},
      {{.method = "GET", .url = peers_.http + "/teapot", .headers = {}, .body = {}, .timeout = 5s, .max_body_bytes = 4},
       "body limit exceeded"},
      {{.method = "GET", .url = "http://127.0.0.1:1/", .headers = {}, .body = {}, .timeout = 5s, .max_body_bytes = {}}, ""},
      {{.method = "GET", .url = "ftp://127.0.0.1/", .headers = {}, .body = {}, .timeout = 5s, .max_body_bytes = {}}, ""},
      {{.method = "GET", .url = peers_.http + "/echo", .headers = {{"X-Bad", "a\r\nInjected: yes"}}, .body = {}, .timeout = 5s, .max_body_bytes = {}}, ""},
  };
  for (const auto& c : cases) {
    auto got = run(net_.request(c.request));
    ASSERT_FALSE(got) << c.request.url;
    EXPECT_FALSE(got.error().message().empty());
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message) << got.error().full();
    }
  }
}

// One deadline for the whole request, whichever phase the peer stalls: the connect, the head
// (silent, or trickled line by line so that every read succeeds), or the body.
TEST_F(WinHttp, TheTimeOutIsTotalWhateverPhaseStalls) {
  // An answer is accepted from 650 ms to just under 1500 ms. The lower bound shows that the
  // time-out itself ended the request, the upper one that the phases do not each get a budget of
  // their own.
  constexpr auto budget = 700ms;
  const std::pair<const char*, std::string> cases[] = {
      {"connect", peers_.stalled_connect + "/x"},
      {"silent head", peers_.http + "/slow"},
      {"trickled head", peers_.trickling_head + "/x"},
      {"body", peers_.http + "/stalled-body"},
  };
  for (const auto& [phase, url] : cases) {
    SCOPED_TRACE(phase);
    const auto start = std::chrono::steady_clock::now();
    auto got = run(net_.request({.method = "GET", .url = url, .headers = {}, .body = {}, .timeout = budget, .max_body_bytes = {}}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << "status " << got->status;
    EXPECT_EQ(got.error().message(), "request timed out") << got.error().full();
    EXPECT_GE(took, budget - 50ms);
    EXPECT_LT(took, budget + 800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  // The upgrade is bounded the same way.
  for (const auto& url : {peers_.stalled_connect, peers_.trickling_head}) {
    SCOPED_TRACE(url);
    const auto start = std::chrono::steady_clock::now();
    auto ws = run(net_.connect_websocket({.url = "ws" + url.substr(4) + "/v1/stream", .headers = {}, .timeout = budget}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), "request timed out") << ws.error().full();
    EXPECT_LT(took, budget + 800ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST_F(WinHttp, WebSocketTextBinaryAndClose) {
  const WebSocketRequest request{.url = peers_.ws, .headers = {{"Authorization", "Bearer tok"}}, .timeout = 5s};
  // The closure is a temporary, but it lives until the whole statement ends, after `run` has
  // returned, so the coroutine may use its captures. Failures are collected as text because the
  // ASSERT macros use a plain `return`, which a coroutine does not allow.
  auto result = run([&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto ws = co_await net_.connect_websocket(request);
    if (!ws) {
      seen.push_back(ws.error().full());
      co_return seen;
    }
    auto& sock = **ws;
    if (auto s = co_await sock.send_text(session_start); !s) seen.push_back(s.error().full());
    // One `session.start` is answered by two messages; two receives in a row must give them singly
    // and in order.
    for (int i = 0; i < 2; ++i) {
      auto m = co_await sock.receive();
      seen.push_back(m ? m->data : m.error().full());
    }
    if (auto s = co_await sock.send_binary(three_bytes); !s) seen.push_back(s.error().full());
    auto m = co_await sock.receive();
    seen.push_back(m ? m->data : m.error().full());
    co_await sock.close();
    co_return seen;
  }());
  std::string all;
  for (const auto& r : result) all += r + " | ";
  // A failed send adds an entry of its own, so a count of three also shows that both sends
  // succeeded.
  ASSERT_EQ(result.size(), 3u) << all;
  EXPECT_NE(result[0].find("\"session.ready\""), std::string::npos) << result[0];
  EXPECT_EQ(result[1], "after ready");
  EXPECT_EQ(result[2], "got binary");
}

// The peer says nothing until `session.start`, so the first receive is still waiting when the
// timer ends it. If the abandoned read took the next message with it, the second receive would not
// return `session.ready`.
TEST_F(WinHttp, CancelledReceiveLosesNoMessage) {
  static constexpr std::string_view early = "a message came before anything was sent";
  auto result = run([&]() -> Task<std::string> {
    auto ws = co_await net_.connect_websocket({.url = peers_.ws, .headers = {}, .timeout = 5s});
    if (!ws) co_return ws.error().full();
    auto& sock = **ws;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    // Whichever finishes first cancels the other. Index 0 is the receive, index 1 the timer.
    auto first = co_await (sock.receive() || timer.async_wait(asio::use_awaitable));
    // If a message wins the race no receive was cancelled, so the case returns a text that fails
    // the check below instead of passing without testing anything.
    if (first.index() != 1) co_return std::string(early);
    (void)co_await sock.send_text(session_start);
    auto m = co_await sock.receive();
    co_await sock.close();
    co_return m ? m->data : m.error().full();
  }());
  EXPECT_NE(result.find("\"session.ready\""), std::string::npos) << result;
}

// A socket given up while its peer stays silent (no close handshake, nothing to receive) lets
// go of its reader: the program's end must not wait on a peer.
TEST_F(WinHttp, ASocketGivenUpWhileItsPeerIsSilentLetsGo) {
  // `run` has destroyed its io_context by the time it returns, so the socket is later released
  // with no event loop running.
  auto ws = run(net_.connect_websocket({.url = peers_.ws, .headers = {}, .timeout = 5s}));
  ASSERT_TRUE(ws) << ws.error().full();
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  // Released on a detached thread, so that a release that hangs fails the wait below instead of
  // hanging the test. The thread shares ownership of the promise because it may outlive this
  // function.
  std::thread([sock = std::move(*ws), released]() mutable {
    sock.reset();
    released->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready) << "the socket's end waits on its silent peer";
}

// A peer that answers the upgrade with an ordinary HTTP status gives an error, and its message
// names that status so the caller can tell a refusal from a lost connection.
TEST_F(WinHttp, RefusedUpgradeCarriesTheStatus) {
  auto ws = run(net_.connect_websocket({.url = peers_.ws_refusing, .headers = {}, .timeout = 5s}));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), "websocket upgrade refused with status 401");
}

}  // namespace
}  // namespace morvane::platform::win32
