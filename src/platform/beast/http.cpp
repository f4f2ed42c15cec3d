// HTTP/1.1 requests over TCP or TLS with one total deadline. The exchange runs on its own strand
// together with a deadline timer; when the timer fires it closes the socket, which ends whatever
// step is pending (resolve, connect, handshake, write or the read of the body).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/beast/network.hpp"
#include "platform/beast/tls.hpp"

namespace morvane::platform::beast {

namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint64_t max_body_bytes = 64ull * 1024 * 1024;

using Target = NetworkUrl;

base::Result<Target> parse_url(std::string_view url) { return parse_network_url(url, "http", "https"); }

// Everything one request shares with its deadline timer; lives on one strand.
struct Exchange {
  explicit Exchange(asio::strand<asio::any_io_executor> s, bool tls)
      : strand(s), resolver(s), timer(s), socket(s) {
    if (tls) stream.emplace(s, client_tls_context());
  }
  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  asio::steady_timer timer;
  tcp::socket socket;  // the plain connection (unused with TLS)
  std::optional<asio::ssl::stream<tcp::socket>> stream;
  bool timed_out = false;

  tcp::socket& lowest() { return stream ? stream->next_layer() : socket; }
  void abort_io() {
    timed_out = true;
    resolver.cancel();
    error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }
};

base::Error io_error(const Exchange& ex, const error_code& ec, std::string what) {
  if (ex.timed_out) return base::Error("request timed out");
  return base::Error::from_code(ec).context(std::move(what));
}

template <class Stream>
Task<base::Result<HttpResponse>> exchange_on(Exchange& ex, Stream& stream, const HttpRequest& request,
                                             const Target& target) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(target.path);
  req.version(11);
  req.set(http::field::host, target.host_header);
  for (const auto& [k, v] : request.headers) req.insert(k, v);
  if (request.body) {
    req.body() = *request.body;
    req.prepare_payload();
  }
  if (auto [ec, n] = co_await http::async_write(stream, req, tok); ec) {
    co_return base::fail(io_error(ex, ec, "sending the request"));
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(request.max_body_bytes.value_or(max_body_bytes));
  if (request.method == "HEAD") parser.skip(true);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, tok); ec) {
    co_return base::fail(io_error(ex, ec, "reading the response"));
  }
  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  co_return out;
}

Task<base::Result<HttpResponse>> run_exchange(std::shared_ptr<Exchange> ex, HttpRequest request, Target target) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  ex->timer.expires_after(request.timeout);
  ex->timer.async_wait([ex](const error_code& ec) {
    if (!ec) ex->abort_io();
  });
  struct CancelTimer {
    Exchange& ex;
    ~CancelTimer() { ex.timer.cancel(); }
  } cancel_timer{*ex};

  auto [rec, endpoints] = co_await ex->resolver.async_resolve(target.host, target.port, tok);
  if (rec) co_return base::fail(io_error(*ex, rec, fmt::format("resolving {}", target.host)));
  if (ex->timed_out) co_return base::fail("request timed out");
  auto [cec, ep] = co_await asio::async_connect(ex->lowest(), endpoints, tok);
  if (cec) co_return base::fail(io_error(*ex, cec, fmt::format("connecting to {}:{}", target.host, target.port)));
  error_code ignored;
  ex->lowest().set_option(tcp::no_delay(true), ignored);

  if (!ex->stream) co_return co_await exchange_on(*ex, ex->socket, request, target);

  auto& tls = *ex->stream;
  if (auto ready = prepare_client_tls(tls, target.host); !ready) co_return base::fail(ready.error());
  if (auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tok); hec) {
    co_return base::fail(io_error(*ex, hec, "TLS handshake"));
  }
  // The answer is complete once read; the connection is simply closed, without a TLS shutdown
  // exchange that a peer may never answer.
  co_return co_await exchange_on(*ex, tls, request, target);
}

}  // namespace

Task<base::Result<HttpResponse>> BeastNetwork::request(HttpRequest request) {
  auto target = parse_url(request.url);
  if (!target) co_return base::fail(std::move(target.error()));
  // A line break in a header would let a value (a token from a server, say) add headers of its own.
  for (const auto& [k, v] : request.headers) {
    if (!valid_request_header(k, v)) {
      co_return base::fail("invalid request header");
    }
  }
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto ex = std::make_shared<Exchange>(strand, target->tls);
  try {
    co_return co_await asio::co_spawn(strand, run_exchange(ex, std::move(request), std::move(*target)),
                                      asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    co_return base::fail(base::Error::from_code(e.code()));
  }
}

}  // namespace morvane::platform::beast
