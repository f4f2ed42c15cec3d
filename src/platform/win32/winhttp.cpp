#include "platform/win32/winhttp.hpp"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/channel.hpp"
#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

namespace {

using Clock = std::chrono::steady_clock;

class Internet {
 public:
  Internet() = default;
  explicit Internet(HINTERNET h) : h_(h) {}
  ~Internet() { reset(); }
  Internet(Internet&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Internet& operator=(Internet&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_ = nullptr;
};

// WinHTTP's errors live in winhttp.dll's message table, not the system's.
std::string winhttp_message(DWORD code) {
  if (code >= 12000 && code < 12200) {  // the WinHTTP range
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                                   nullptr);
    std::string text = n > 0 && buf ? from_wide(std::wstring_view(buf, n)) : std::string();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
    return fmt::format("WinHTTP error {}", code);
  }
  return system_message(code);
}

base::Error net_error(DWORD code) {
  // Wine reports the socket's own time-out (WSAETIMEDOUT) where Windows reports WinHTTP's.
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return base::Error("request timed out");
  return base::Error(winhttp_message(code));
}

base::Error last_net_error() { return net_error(GetLastError()); }

struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

// The one URL reading of the platform layer, not WinHttpCrackUrl: that one knows no ws(s), takes
// user information into the request and reads schemes by case.
base::Result<Target> crack(std::string_view url, std::string_view plain, std::string_view tls) {
  auto parsed = parse_network_url(url, plain, tls);
  if (!parsed) return base::fail(parsed.error());
  Target t;
  t.secure = parsed->tls;
  auto host = to_wide(parsed->host);
  auto path = to_wide(parsed->path);
  if (!host || !path) return base::failf("invalid URL {}", url);
  t.host = std::move(*host);
  t.path = std::move(*path);
  t.port = static_cast<INTERNET_PORT>(std::stoul(parsed->port));
  return t;
}

base::Result<std::wstring> header_block(const Headers& headers) {
  std::wstring out;
  for (const auto& [name, value] : headers) {
    if (!valid_request_header(name, value)) return base::fail("invalid request header");
    auto line = to_wide(name + ": " + value + "\r\n");
    if (!line) return base::fail(line.error());
    out += *line;
  }
  return out;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 1 : static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
}

// Before each blocking step: it may take at most what is left of the total.
bool arm(HINTERNET h, Clock::time_point deadline) {
  DWORD ms = static_cast<DWORD>(remaining_ms(deadline));
  if (!WinHttpSetTimeouts(h, static_cast<int>(ms), static_cast<int>(ms), static_cast<int>(ms), static_cast<int>(ms))) {
    return false;
  }
  // The wait for the response's head has a time-out of its own.
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
  return true;
}

Headers parse_headers(std::wstring_view raw) {
  Headers out;
  const std::string text = from_wide(raw);
  std::size_t pos = text.find("\r\n");  // past the status line
  while (pos != std::string::npos && pos + 2 < text.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end;
    const auto colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    out.emplace_back(line.substr(0, colon), std::move(value));
  }
  return out;
}

struct Opened {
  Internet connection;
  Internet request;
};

// Request options shared by requests and upgrades: no redirects followed, no cookies kept, any
// status handed to the caller as it came.
base::Result<Opened> open_request(HINTERNET session, const Target& t, const std::wstring& method,
                                  Clock::time_point deadline) {
  Opened o;
  o.connection = Internet(WinHttpConnect(session, t.host.c_str(), t.port, 0));
  if (!o.connection) return base::fail(last_net_error());
  o.request = Internet(WinHttpOpenRequest(o.connection.get(), method.c_str(), t.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, t.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!o.request) return base::fail(last_net_error());
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(o.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  WinHttpSetOption(o.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  if (!arm(o.request.get(), deadline)) return base::fail(last_net_error());
  return o;
}

base::Result<int> status_of(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return base::fail(last_net_error());
  }
  return static_cast<int>(status);
}

base::Result<Headers> headers_of(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return base::fail(last_net_error());
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return base::fail(last_net_error());
  }
  raw.resize(size / sizeof(wchar_t));
  return parse_headers(raw);
}

}  // namespace

// One WinHTTP session for the process, as WinHTTP intends; it lives until the process ends
// (closing a session that has made requests crashes Wine's WinHTTP later on).
HINTERNET process_session() {
  // No agent: a request carries exactly the headers its caller gave.
  static const HINTERNET session =
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return session;
}

struct Win32Network::Impl {
  HINTERNET session = process_session();
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;

  // Every blocking step has finished before the backend goes.
  ~Impl() {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return running == 0; });
  }

  // Runs a blocking step on a thread of its own; the awaiting coroutine resumes on its own
  // executor with the result. No coroutine frame is made or freed on that thread.
  // Steps capture only pointers and plain values: GCC 12 destroyed non-trivial captures (a
  // shared_ptr, a string) of a lambda handed through these coroutines twice, under mingw.
  template <class F>
  auto blocking(F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [this](auto handler, F step) {
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          {
            std::lock_guard lock(mu);
            ++running;
          }
          std::thread([this, handler = std::move(handler), step = std::move(step), work = std::move(work)]() mutable {
            R result = step();
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
            std::lock_guard lock(mu);
            if (--running == 0) idle.notify_all();
          }).detach();
        },
        asio::use_awaitable, std::move(f));
  }

  // Runs `step` (given the deadline) on a thread of its own and waits for it until the deadline.
  // WinHTTP's own time-outs apply per phase and per read (a peer that trickles its head, or a
  // slow connect followed by a slow send, outlasts them), so the deadline is kept here: at it the
  // caller gets "request timed out" and the step is left to end on its own time-outs;
  // `discard` then gets what it still produced. A step left behind holds nothing of the backend
  // (the process-wide session at most), so that a peer trickling its answer for minutes cannot
  // hold up the backend's end.
  template <class R, class Step, class Discard>
  static R within_deadline(Clock::time_point deadline, Step step, Discard discard) {
    struct Attempt {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<R> result;
      bool abandoned = false;
    };
    auto attempt = std::make_shared<Attempt>();
    std::thread([attempt, step = std::move(step), discard = std::move(discard), deadline]() mutable {
      R result = step(deadline);
      {
        std::lock_guard lock(attempt->mu);
        if (attempt->abandoned) {
          discard(result);
        } else {
          attempt->result = std::move(result);
          attempt->cv.notify_all();
        }
      }
    }).detach();
    std::unique_lock lock(attempt->mu);
    if (!attempt->cv.wait_until(lock, deadline, [&] { return attempt->result.has_value(); })) {
      attempt->abandoned = true;
      return R(std::unexpected(base::Error("request timed out")));
    }
    return std::move(*attempt->result);
  }

  static base::Result<HttpResponse> run_request(HINTERNET session, const HttpRequest& r, Clock::time_point deadline) {
    auto target = crack(r.url, "http", "https");
    if (!target) return base::fail(target.error());
    auto method = to_wide(r.method);
    if (!method) return base::fail(method.error());
    auto headers = header_block(r.headers);
    if (!headers) return base::fail(headers.error());
    auto opened = open_request(session, *target, *method, deadline);
    if (!opened) return base::fail(opened.error());
    HINTERNET req = opened->request.get();
    if (!headers->empty() &&
        !WinHttpAddRequestHeaders(req, headers->c_str(), static_cast<DWORD>(headers->size()), WINHTTP_ADDREQ_FLAG_ADD)) {
      return base::fail(last_net_error());
    }
    const std::string body = r.body.value_or("");
    LPVOID data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0)) {
      return base::fail(last_net_error());
    }
    if (!arm(req, deadline) || !WinHttpReceiveResponse(req, nullptr)) return base::fail(last_net_error());
    HttpResponse out;
    auto status = status_of(req);
    if (!status) return base::fail(status.error());
    out.status = *status;
    auto got = headers_of(req);
    if (!got) return base::fail(got.error());
    out.headers = std::move(*got);
    char buf[16384];
    for (;;) {
      if (Clock::now() >= deadline) return base::fail("request timed out");
      if (!arm(req, deadline)) return base::fail(last_net_error());
      DWORD n = 0;
      if (!WinHttpReadData(req, buf, sizeof buf, &n)) return base::fail(last_net_error());
      if (n == 0) break;
      if (r.max_body_bytes && out.body.size() + n > *r.max_body_bytes) return base::fail("body limit exceeded");
      out.body.append(buf, n);
    }
    return out;
  }

  // Connects and performs the upgrade; the socket handle on success.
  static base::Result<HINTERNET> run_upgrade(HINTERNET session, const WebSocketRequest& r, Clock::time_point deadline) {
    auto target = crack(r.url, "ws", "wss");
    if (!target) return base::fail(target.error());
    auto headers = header_block(r.headers);
    if (!headers) return base::fail(headers.error());
    auto opened = open_request(session, *target, L"GET", deadline);
    if (!opened) return base::fail(opened.error());
    HINTERNET req = opened->request.get();
    if (!WinHttpSetOption(req, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) return base::fail(last_net_error());
    if (!headers->empty() &&
        !WinHttpAddRequestHeaders(req, headers->c_str(), static_cast<DWORD>(headers->size()), WINHTTP_ADDREQ_FLAG_ADD)) {
      return base::fail(last_net_error());
    }
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return base::fail(last_net_error());
    }
    if (!arm(req, deadline) || !WinHttpReceiveResponse(req, nullptr)) return base::fail(last_net_error());
    auto status = status_of(req);
    if (!status) return base::fail(status.error());
    if (*status != 101) return base::failf("websocket upgrade refused with status {}", *status);
    // From here on messages may be far apart: no time-out on the open connection (the socket
    // takes the request's settings).
    WinHttpSetTimeouts(req, -1, -1, -1, -1);
    HINTERNET socket = WinHttpWebSocketCompleteUpgrade(req, 0);
    if (!socket) return base::fail(last_net_error());
    return socket;
  }
};

namespace {

using Received = base::Result<WebSocketMessage>;

// One connection. The reader thread receives every message into a channel, so that a receive
// the caller cancels loses nothing: the message stays queued for the next one.
class Win32WebSocket final : public WebSocket {
 public:
  Win32WebSocket(std::shared_ptr<Win32Network::Impl> net, HINTERNET socket)
      : net_(std::move(net)), shared_(std::make_shared<Shared>()) {
    shared_->socket = Internet(socket);
    auto [tx, rx] = base::make_channel<Received>();
    rx_ = std::move(rx);
    reader_ = std::thread([shared = shared_, tx = std::move(tx)]() mutable { read_loop(*shared, tx); });
  }

  ~Win32WebSocket() override { stop(); }

  Task<base::Status> send_text(std::string text) override { return send(std::move(text), WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE); }
  Task<base::Status> send_binary(std::string bytes) override {
    return send(std::move(bytes), WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE);
  }

  Task<base::Result<WebSocketMessage>> receive() override {
    auto next = co_await rx_.recv();
    if (!next) co_return base::fail("connection lost: the connection is closed");
    co_return std::move(*next);
  }

  Task<void> close() override {
    Shared* shared = shared_.get();
    co_await net_->blocking([shared] {
      std::lock_guard lock(shared->mu);
      if (shared->socket) WinHttpWebSocketShutdown(shared->socket.get(), WINHTTP_WEB_SOCKET_SUCCESS_CLOSE_STATUS, nullptr, 0);
      return 0;
    });
    // The peer's answering close ends the reader; a peer that never answers is cut off.
    co_await net_->blocking([this] {
      stop();
      return 0;
    });
  }

 private:
  struct Shared {
    std::mutex mu;
    Internet socket;
    bool finished = false;
    std::condition_variable done;
  };

  static void read_loop(Shared& s, base::Sender<Received>& tx) {
    HINTERNET socket = s.socket.get();
    std::string message;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      DWORD n = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      const DWORD rc = WinHttpWebSocketReceive(socket, buf.data(), static_cast<DWORD>(buf.size()), &n, &type);
      if (rc != NO_ERROR) {
        tx.send(Received(std::unexpected(base::Error(fmt::format("connection lost: {}", winhttp_message(rc))))));
        break;
      }
      message.append(buf.data(), n);
      if (type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE || type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE) {
        continue;
      }
      WebSocketMessage m;
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        USHORT code = 0;
        char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH];
        DWORD reason_len = 0;
        if (WinHttpWebSocketQueryCloseStatus(socket, &code, reason, sizeof reason, &reason_len) == NO_ERROR) {
          m.close_code = code == WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS ? 0 : code;
          m.data.assign(reason, reason_len);
        }
        m.kind = WebSocketMessage::Kind::close;
        tx.send(std::move(m));
        break;
      }
      m.kind = type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ? WebSocketMessage::Kind::binary
                                                                     : WebSocketMessage::Kind::text;
      m.data = std::move(message);
      message.clear();
      tx.send(std::move(m));
    }
    std::lock_guard lock(s.mu);
    s.finished = true;
    s.done.notify_all();
  }

  Task<base::Status> send(std::string data, WINHTTP_WEB_SOCKET_BUFFER_TYPE type) {
    Shared* shared = shared_.get();
    const std::string* bytes = &data;  // the frame keeps both until the step is done
    co_return co_await net_->blocking([shared, bytes, type]() -> base::Status {
      const std::string& data = *bytes;
      HINTERNET socket;
      {
        std::lock_guard lock(shared->mu);
        socket = shared->socket.get();
      }
      if (!socket) return base::fail("connection lost: the connection is closed");
      const DWORD rc = WinHttpWebSocketSend(socket, type, data.empty() ? nullptr : const_cast<char*>(data.data()),
                                            static_cast<DWORD>(data.size()));
      if (rc != NO_ERROR) return base::fail(fmt::format("connection lost: {}", winhttp_message(rc)));
      return {};
    });
  }

  // Waits briefly for the reader to see the end, then closes the handle (which ends a receive
  // still pending on Windows) and joins it. Wine's WinHTTP keeps a pending receive going after
  // the handle is closed, until the peer sends or hangs up; the reader owns everything it
  // touches, so it is then let go rather than waited for without end.
  void stop() {
    bool finished = false;
    {
      std::unique_lock lock(shared_->mu);
      shared_->done.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->finished; });
      shared_->socket.reset();
      finished = shared_->done.wait_for(lock, std::chrono::seconds(2), [&] { return shared_->finished; });
    }
    if (!reader_.joinable()) return;
    if (finished) {
      reader_.join();
    } else {
      reader_.detach();
    }
  }

  std::shared_ptr<Win32Network::Impl> net_;
  std::shared_ptr<Shared> shared_;
  base::Receiver<Received> rx_;
  std::thread reader_;
};

}  // namespace

Win32Network::Win32Network() : impl_(std::make_shared<Impl>()) {}

Win32Network::~Win32Network() = default;

Task<base::Result<HttpResponse>> Win32Network::request(HttpRequest request) {
  // The steps hold the Impl by pointer: it must never be destroyed on one of its own threads.
  Impl* impl = impl_.get();
  if (!impl->session) co_return base::fail("WinHTTP is unavailable");
  const HttpRequest* r = &request;  // lives in this frame until the step is done
  co_return co_await impl->blocking([impl, r] {
    return Impl::within_deadline<base::Result<HttpResponse>>(
        Clock::now() + r->timeout,
        [session = impl->session, request = *r](Clock::time_point deadline) {
          return Impl::run_request(session, request, deadline);
        },
        [](base::Result<HttpResponse>&) {});
  });
}

Task<base::Result<std::unique_ptr<WebSocket>>> Win32Network::connect_websocket(WebSocketRequest request) {
  auto owner = impl_;
  Impl* impl = owner.get();
  if (!impl->session) co_return base::fail("WinHTTP is unavailable");
  // The raw handle crosses the coroutine boundary: only plain values go through the frames.
  const WebSocketRequest* request_ptr = &request;  // lives in this frame until the step is done
  auto socket = co_await impl->blocking([impl, request_ptr]() -> base::Result<HINTERNET> {
    const WebSocketRequest& r = *request_ptr;
    return Impl::within_deadline<base::Result<HINTERNET>>(
        Clock::now() + r.timeout,
        [session = impl->session, r](Clock::time_point deadline) { return Impl::run_upgrade(session, r, deadline); },
        [](base::Result<HINTERNET>& late) {
          if (late) WinHttpCloseHandle(*late);
        });
  });
  if (!socket) co_return base::fail(socket.error());
  std::unique_ptr<WebSocket> out = std::make_unique<Win32WebSocket>(owner, *socket);
  co_return out;
}

}  // namespace morvane::platform::win32
