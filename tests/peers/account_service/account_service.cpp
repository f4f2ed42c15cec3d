#include "peers/account_service/account_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>

#include "base/asio.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"

namespace morvane::peers {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using unicode::ascii_iequals;

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Gives the token after "Bearer ", so "Bearer abc" yields "abc". The scheme is matched
// case-sensitively, and a missing header or another scheme gives nullopt, which the callers treat
// as unauthorized.
std::optional<std::string> bearer(const RecordedRequest& r) {
  auto h = r.header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  return h->substr(7);
}

}  // namespace

// Names compare without regard to ASCII case. If a header was sent more than once, the first one
// recorded wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct AccountService::Impl {
  // Declared first so that it is destroyed last: the acceptor is bound to this context and must go
  // before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<asio::ssl::context> tls;
};

namespace {

// What the coroutines need to send one response. When cut_short_at is set, it caps the body bytes
// sent and the connection ends afterwards.
struct Answer {
  Reply reply;
  std::optional<std::size_t> cut_short_at;
};

// Serves requests on one connection until a read or write fails, the client does not want
// keep-alive, or an answer is cut short. It only borrows the stream; the caller's coroutine owns
// it, so returning from here is what lets the socket close. Errors arrive as values through
// as_tuple, so a client that disconnects ends the loop without an exception.
template <class Stream>
Task<void> serve(std::function<Answer(const RecordedRequest&)> handle, Stream& stream) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  // Lives outside the loop because a read may take in bytes of the next request, which the
  // following round must still find here.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    if (auto [ec, n] = co_await http::async_read(stream, buffer, req, tok); ec) co_return;
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.path = std::string(req.target());
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    // Runs synchronously on the only server thread, so a handler that blocks holds up all
    // connections. The delays below are timers instead and hold up just this one.
    auto [reply, cut_short_at] = handle(rec);

    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(tok);
    }
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(reply.status));
    res.version(11);
    res.set(http::field::content_type, reply.content_type);
    // insert adds a field even if the name is already present, so several Set-Cookie headers all
    // reach the client.
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    // Must follow version(), because how keep-alive is expressed in the Connection header depends
    // on the HTTP version.
    res.keep_alive(req.keep_alive());
    // With a body of 100 bytes and a cut at 40, the head announces 100, 40 bytes follow and the
    // connection ends. A cut at 0 sends the head alone; a cut beyond the body sends all of it and
    // still ends the connection. This branch comes first, so body_stall has no effect on a cut
    // reply.
    if (cut_short_at) {
      res.content_length(reply.body.size());
      http::response_serializer<http::string_body> head(res);
      if (auto [ec, n] = co_await http::async_write_header(stream, head, tok); ec) co_return;
      auto sent = std::min(*cut_short_at, reply.body.size());
      (void)co_await asio::async_write(stream, asio::buffer(reply.body.data(), sent), tok);
      co_return;
    }
    if (reply.body_stall.count() == 0) {
      res.body() = reply.body;
      res.prepare_payload();
      if (auto [ec, n] = co_await http::async_write(stream, res, tok); ec) co_return;
    } else {
      // The head and half the body, a pause, then the rest.
      res.content_length(reply.body.size());
      http::response_serializer<http::string_body> head(res);
      if (auto [ec, n] = co_await http::async_write_header(stream, head, tok); ec) co_return;
      // Rounds down: a body of 5 bytes goes out as 2, then 3. The two writes bypass the
      // serializer, which is used for the head only, so Content-Length had to be set by hand.
      auto half = reply.body.size() / 2;
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply.body.data(), half), tok); ec) co_return;
      timer.expires_after(reply.body_stall);
      co_await timer.async_wait(tok);
      if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(reply.body.data() + half, reply.body.size() - half), tok);
          ec) {
        co_return;
      }
    }
    if (!req.keep_alive()) co_return;
  }
}

// Owns the socket for the life of the connection. With a TLS context the handshake must succeed
// before any request is read; a failed one, such as a client that rejects the certificate, ends
// this connection and leaves the accept loop running.
Task<void> connection(std::function<Answer(const RecordedRequest&)> handle, tcp::socket socket,
                      std::shared_ptr<asio::ssl::context> tls) {
  if (!tls) {
    co_await serve(std::move(handle), socket);
  } else {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(std::move(handle), stream);
  }
}

// Each connection gets its own copy of the handler and runs detached, so a slow reply does not
// keep new clients from being accepted. An accept error ends the loop for good.
Task<void> accept_loop(AccountService::Impl& impl,
                       std::function<Answer(const RecordedRequest&)> handle) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(impl.io, connection(handle, std::move(socket), impl.tls), asio::detached);
  }
}

}  // namespace

AccountService::AccountService() : AccountService(nullptr) {}

AccountService::AccountService(std::shared_ptr<asio::ssl::context> tls) : tls_(tls != nullptr), impl_(std::make_unique<Impl>()) {
  impl_->tls = std::move(tls);
  // Port 0 lets the system choose a free port, so several services can run side by side. The real
  // number can be read only after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so that run() finds work and does not return at once. The
  // braces evaluate handle() before cut_short_for(), so a handler that calls cut_short() for its
  // own route already affects the reply it is returning. The lambda holds this, so the object has
  // to stay at its address.
  asio::co_spawn(impl_->io, accept_loop(*impl_, [this](const RecordedRequest& r) { return Answer{handle(r), cut_short_for(r)}; }),
                 asio::detached);
  // Comes last, since the server thread may use any member as soon as it runs.
  thread_ = std::thread([this] { impl_->io.run(); });
}

// stop() makes run() return without finishing pending replies, though a handler already running
// completes first. The join must precede the destruction of the members, which that thread uses.
// Destroying the service from inside a handler would make the thread join itself.
AccountService::~AccountService() {
  impl_->io.stop();
  thread_.join();
}

// Takes no lock, and must not: builtin() calls it while holding the mutex, which is not recursive.
// The two fields it reads are not changed after construction.
std::string AccountService::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

void AccountService::script(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  scripted_.insert_or_assign({std::move(method), std::move(path)}, std::move(reply));
}

// Replies for the same key are handed out in the order they were added. Once they run out,
// requests fall through to script() and the later sources.
void AccountService::script_once(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  scripted_once_[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

// An empty handler counts as no route, so installing one brings the built-in answer back.
void AccountService::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign({std::move(method), std::move(path)}, std::move(handler));
}

void AccountService::cut_short(std::string method, std::string path, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  cut_short_.insert_or_assign({std::move(method), std::move(path)}, bytes);
}

// The entry stays after use, so it applies to every later reply for this key, whichever source
// produced it.
std::optional<std::size_t> AccountService::cut_short_for(const RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  if (auto it = cut_short_.find({request.method, request.path}); it != cut_short_.end()) return it->second;
  return std::nullopt;
}

bool AccountService::confirm(std::string_view user_code, std::string access_token,
                             std::optional<std::string> refresh_token) {
  std::lock_guard lock(mutex_);
  for (auto& c : codes_) {
    if (c.user_code == user_code && c.state == Code::State::pending) {
      c.state = Code::State::confirmed;
      // Inserts a copy before the next line moves the string away; swapping the two would store a
      // moved-from token.
      tokens_.insert(access_token);
      c.access_token = std::move(access_token);
      c.refresh_token = std::move(refresh_token);
      return true;
    }
  }
  return false;
}

// Works in any state. A confirmed code that has not been polled yet no longer hands out its
// tokens, but the access token stays accepted because tokens_ is left alone.
void AccountService::expire(std::string_view user_code) {
  std::lock_guard lock(mutex_);
  for (auto& c : codes_) {
    if (c.user_code == user_code) c.state = Code::State::expired;
  }
}

void AccountService::accept_token(std::string token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(std::move(token));
}

bool AccountService::token_valid(std::string_view token) const {
  std::lock_guard lock(mutex_);
  return tokens_.find(token) != tokens_.end();
}

void AccountService::set_profile(std::string json_body) {
  std::lock_guard lock(mutex_);
  profile_ = std::move(json_body);
}

// Only chooses the body. The token must also be accepted, through accept_token() or confirm(),
// before the profile endpoint uses it.
void AccountService::set_profile_for(std::string token, std::string json_body) {
  std::lock_guard lock(mutex_);
  token_profiles_.insert_or_assign(std::move(token), std::move(json_body));
}

// Remembers the token in revoked_ even if it was not accepted before, so the session check can
// tell a revoked session from an unknown token.
void AccountService::revoke(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (auto it = tokens_.find(token); it != tokens_.end()) tokens_.erase(it);
  revoked_.insert(std::string(token));
}

// Replaces the entry without comparing versions, unlike a PUT, so a test can also set a lower one.
// The data is pasted into replies unparsed and therefore has to be valid JSON.
void AccountService::set_list(std::string kind, std::uint64_t version, std::string data_json) {
  std::lock_guard lock(mutex_);
  lists_.insert_or_assign(std::move(kind), StoredList{version, std::move(data_json)});
}

std::optional<AccountService::StoredList> AccountService::list(std::string_view kind) const {
  std::lock_guard lock(mutex_);
  auto it = lists_.find(kind);
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedRequest> AccountService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Both strings must match exactly, and the path includes any query: "/v1/profile?x=1" is not
// counted under "/v1/profile". Scripted requests count too.
std::size_t AccountService::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
    return r.method == method && r.path == path;
  }));
}

// Codes come only from the built-in start endpoint, so a scripted or routed start leaves this
// unchanged.
std::optional<std::string> AccountService::last_user_code() const {
  std::lock_guard lock(mutex_);
  if (codes_.empty()) return std::nullopt;
  return codes_.back().user_code;
}

std::optional<std::string> AccountService::last_device_code() const {
  std::lock_guard lock(mutex_);
  if (codes_.empty()) return std::nullopt;
  return codes_.back().device_code;
}

// Records the request, then picks its answer. Recording comes first, so a test can see a request
// while its reply is still being delayed.
Reply AccountService::handle(const RecordedRequest& request) {
  // Copied out under the lock and called after it is released. A handler may therefore call the
  // service's public methods, and builtin() can take the mutex itself.
  Handler route;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    std::pair<std::string, std::string> key{request.method, request.path};
    // A used-up queue stays in the map as an empty vector, hence the second test.
    if (auto it = scripted_once_.find(key); it != scripted_once_.end() && !it->second.empty()) {
      Reply r = std::move(it->second.front());
      it->second.erase(it->second.begin());
      return r;
    }
    if (auto it = scripted_.find(key); it != scripted_.end()) return it->second;
    if (auto it = routes_.find(key); it != routes_.end()) route = it->second;
  }
  if (route) return route(request);
  return builtin(request);
}

// Called with the mutex held.
Reply AccountService::sync(const RecordedRequest& request, std::string_view kind) {
  // The kind is checked before the token, so an unknown kind is 404 even without authorization. A
  // query string is part of the kind here, so "settings?x=1" is unknown as well.
  if (kind != "settings" && kind != "snippets" && kind != "wordlist") return json_reply(404, R"({"error":"not found"})");
  auto token = bearer(request);
  if (!token || !tokens_.contains(*token)) return json_reply(401, R"({"error":"unauthorized"})");
  // Doubled braces are literal ones in fmt: version 3 with data ["a"] becomes
  // {"version":3,"data":["a"]}.
  auto document = [](const StoredList& l) { return fmt::format(R"({{"version":{},"data":{}}})", l.version, l.data); };
  auto it = lists_.find(kind);
  if (request.method == "GET") {
    if (it == lists_.end()) return json_reply(404, R"({"error":"no list stored"})");
    return json_reply(200, document(it->second));
  }
  if (request.method != "PUT") return json_reply(405, R"({"error":"method not allowed"})");
  auto body = json::parse(request.body);
  const json::Value* version = body && body->is_object() ? body->find("version") : nullptr;
  const json::Value* data = body && body->is_object() ? body->find("data") : nullptr;
  if (!version || version->kind() != json::Kind::u64 || !data || !data->is_array()) {
    return json_reply(400, R"({"error":"invalid body"})");
  }
  // With version 3 stored, a PUT of 3 or 2 gets 409 and the stored copy, and a PUT of 4 replaces
  // it. The first PUT of a kind may carry any version, including 0.
  if (it != lists_.end() && version->as_u64() <= it->second.version) return json_reply(409, document(it->second));
  StoredList stored{version->as_u64(), json::to_compact(*data)};
  lists_.insert_or_assign(std::string(kind), stored);
  return json_reply(200, document(stored));
}

// Holds the mutex throughout, as sync() requires, so nothing called from here may use a public
// method that locks.
Reply AccountService::builtin(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto& m = request.method;
  const auto& p = request.path;
  if (m == "POST" && p == "/v1/device/start") {
    auto body = json::parse(request.body);
    if (!body || !body->is_object()) return json_reply(400, R"({"error":"invalid body"})");
    // Taken only after the body passed the check, so rejected starts use up no number. The first
    // start gives "device-code-1" and "USER-0001".
    int n = next_code_++;
    Code c;
    c.device_code = fmt::format("device-code-{}", n);
    c.user_code = fmt::format("USER-{:04}", n);
    codes_.push_back(c);
    return json_reply(200, json::Writer()
                               .begin_object()
                               .member("deviceCode", c.device_code)
                               .member("userCode", c.user_code)
                               .member("verificationUri", base_url() + "/activate")
                               .member("interval", std::uint64_t{5})
                               .member("expiresIn", std::uint64_t{600})
                               .end_object()
                               .take());
  }
  if (m == "POST" && p == "/v1/device/poll") {
    auto body = json::parse(request.body);
    const json::Value* code = body && body->is_object() ? body->find("deviceCode") : nullptr;
    if (!code || !code->is_string()) return json_reply(400, R"({"error":"invalid body"})");
    for (auto& c : codes_) {
      if (c.device_code != code->as_string()) continue;
      switch (c.state) {
        case Code::State::pending:
          return json_reply(200, R"({"status":"pending"})");
        case Code::State::expired:
          return json_reply(200, R"({"status":"expired"})");
        case Code::State::confirmed: {
          // Set before the reply is built, so the tokens go out once: the next poll with this code
          // answers "expired", even if the client did not receive this reply.
          c.state = Code::State::expired;
          json::Writer w;
          w.begin_object().member("status", "ok").member("accessToken", c.access_token);
          if (c.refresh_token) w.member("refreshToken", *c.refresh_token);
          return json_reply(200, w.end_object().take());
        }
      }
    }
    return json_reply(404, R"({"error":"unknown device code"})");
  }
  if (m == "POST" && p == "/v1/session/logout") {
    auto token = bearer(request);
    if (!token || !tokens_.contains(*token)) return json_reply(401, R"({"error":"unauthorized"})");
    // The token is not added to revoked_, so a session check after logout answers 401 and not
    // {"active":false}.
    tokens_.erase(tokens_.find(*token));
    return json_reply(200, R"({"ok":true})");
  }
  if (m == "GET" && p == "/v1/session/check") {
    auto token = bearer(request);
    // Has to precede the tokens_ test: revoke() removed the token from there, so it would
    // otherwise get 401.
    if (token && revoked_.contains(*token)) return json_reply(200, R"({"active":false})");
    if (!token || !tokens_.contains(*token)) return json_reply(401, R"({"error":"unauthorized"})");
    return json_reply(200, R"({"active":true})");
  }
  if (constexpr std::string_view sync_prefix = "/v1/sync/"; p.starts_with(sync_prefix)) {
    // The temporary string from substr lives until sync() has returned, so the view passed to it
    // stays valid.
    return sync(request, p.substr(sync_prefix.size()));
  }
  if (m == "GET" && p == "/v1/profile") {
    auto token = bearer(request);
    if (!token || !tokens_.contains(*token)) return json_reply(401, R"({"error":"unauthorized"})");
    if (auto own = token_profiles_.find(*token); own != token_profiles_.end()) return json_reply(200, own->second);
    return json_reply(200, profile_);
  }
  return json_reply(404, R"({"error":"not found"})");
}

}  // namespace morvane::peers
