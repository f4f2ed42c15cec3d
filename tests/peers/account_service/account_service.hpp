#pragma once
// A real account service on 127.0.0.1 for tests and the dev stack: the device-code flow
// (pending, confirmed, expired), logout, profile, the session check with remote revocation, and
// the synchronised lists with versions (a PUT whose version is not above the stored one is
// answered 409 with the stored copy), plus any further route a test installs. Answers can be
// scripted per route (status, body, slowness) and every request is recorded as it arrived. Runs
// on its own thread and io_context.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.hpp"

namespace boost::asio::ssl {
class context;
}

namespace morvane::peers {

struct RecordedRequest {
  std::string method;
  std::string path;  // the request target, query included
  platform::Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};       // before anything is sent
  std::chrono::milliseconds body_stall{0};  // after the head and half the body, before the rest
  platform::Headers headers{};               // further response headers (Set-Cookie, Location, ...)
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class AccountService {
 public:
  // Plain http on a free port of 127.0.0.1.
  AccountService();
  // https with this server context (certificate for "localhost" / 127.0.0.1).
  explicit AccountService(std::shared_ptr<boost::asio::ssl::context> tls);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https), without a trailing slash.
  std::string base_url() const;

  // Every request for this method and path gets this reply, ahead of the built-in route.
  void script(std::string method, std::string path, Reply reply);
  // Only the next request for this method and path gets this reply (queued, ahead of script()).
  void script_once(std::string method, std::string path, Reply reply);
  // Installs or replaces a route.
  void route(std::string method, std::string path, Handler handler);
  // Replies for this method and path announce their whole body's length but send only `bytes`
  // of it, then close the connection.
  void cut_short(std::string method, std::string path, std::size_t bytes);

  // The device flow: a started code is pending until confirmed or expired; a confirmed code
  // hands out its tokens to one poll, and is expired from then on. False when no pending code
  // has this user code.
  bool confirm(std::string_view user_code, std::string access_token,
               std::optional<std::string> refresh_token = std::nullopt);
  void expire(std::string_view user_code);
  // Tokens that /v1/profile and /v1/session/logout accept (confirm() adds its access token).
  void accept_token(std::string token);
  bool token_valid(std::string_view token) const;
  // The body /v1/profile answers with for a valid token.
  void set_profile(std::string json_body);
  // The body /v1/profile answers with for this token alone (an account of its own).
  void set_profile_for(std::string token, std::string json_body);
  // Ends a session from the service's side: the session check answers {"active": false} and
  // every other request with the token is refused (401).
  void revoke(std::string_view token);

  // The stored list of a kind ("settings", "snippets", "wordlist"): its version and its data as
  // compact JSON array text. A kind never stored is answered 404.
  struct StoredList {
    std::uint64_t version = 0;
    std::string data;
  };
  void set_list(std::string kind, std::uint64_t version, std::string data_json);
  std::optional<StoredList> list(std::string_view kind) const;

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // The device code / user code of the last device start.
  std::optional<std::string> last_user_code() const;
  std::optional<std::string> last_device_code() const;

  struct Impl;

 private:
  Reply handle(const RecordedRequest& request);
  std::optional<std::size_t> cut_short_for(const RecordedRequest& request) const;
  Reply builtin(const RecordedRequest& request);
  Reply sync(const RecordedRequest& request, std::string_view kind);

  struct Code {
    std::string device_code;
    std::string user_code;
    enum class State { pending, confirmed, expired } state = State::pending;
    std::string access_token;
    std::optional<std::string> refresh_token;
  };

  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Reply> scripted_;
  std::map<std::pair<std::string, std::string>, std::vector<Reply>> scripted_once_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, std::size_t> cut_short_;
  std::vector<Code> codes_;
  std::set<std::string, std::less<>> tokens_;
  std::set<std::string, std::less<>> revoked_;
  std::map<std::string, StoredList, std::less<>> lists_;
  std::map<std::string, std::string, std::less<>> token_profiles_;
  std::string profile_ = R"({"email":"clinician@example.org","org":"Example Clinic","plan":"pro"})";
  int next_code_ = 1;

  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace morvane::peers
