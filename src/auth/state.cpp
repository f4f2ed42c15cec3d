// The account state, its cache file `auth.json`, and the status the pages see.

#include <algorithm>
#include <set>

#include <boost/asio/strand.hpp>

#include "auth/auth.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "base/unicode.hpp"
#include "platform/env.hpp"

namespace morvane::auth {

HttpClient::HttpClient(std::shared_ptr<platform::Network> net, std::chrono::milliseconds timeout,
                       std::shared_ptr<base::Clock> clock)
    : net_(std::move(net)), timeout_(timeout), clock_(std::move(clock)) {}

namespace {

// The request against the clock: the clock's sleep wins only when the answer is late, and the
// request is then cancelled.
Task<base::Result<platform::HttpResponse>> request_within(std::shared_ptr<platform::Network> net,
                                                         std::shared_ptr<base::Clock> clock,
                                                         std::chrono::milliseconds timeout,
                                                         platform::HttpRequest request) {
  using namespace asio::experimental::awaitable_operators;
  auto answer = net->request(std::move(request));
  auto deadline = clock->sleep_for(timeout);
  auto outcome = co_await (std::move(answer) || std::move(deadline));
  if (outcome.index() == 1) co_return base::fail("request timed out");
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

Task<base::Result<platform::HttpResponse>> HttpClient::send(platform::HttpRequest request) const {
  request.timeout = timeout_;
  bool has_accept = std::any_of(request.headers.begin(), request.headers.end(),
                                [](const auto& h) { return unicode::ascii_iequals(h.first, "accept"); });
  if (!has_accept) request.headers.emplace_back("Accept", "*/*");
  if (!net_) co_return base::fail("no network available");
  if (!clock_) co_return co_await net_->request(std::move(request));
  // The answer and the deadline complete on whatever worker they like; the race between them
  // (the winner cancels the loser) must not run on two threads at once, so it has a strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto raced = asio::co_spawn(strand, request_within(net_, clock_, timeout_, std::move(request)), asio::use_awaitable);
  co_return co_await std::move(raced);
}

AuthState::AuthState(std::string base_url_, std::filesystem::path auth_cache_path_,
                     std::filesystem::path token_file_path_, HttpClient client_, ProfileCache cache,
                     std::shared_ptr<platform::CredentialStore> credentials_,
                     std::shared_ptr<platform::DataProtection> protect_)
    : base_url(std::move(base_url_)),
      auth_cache_path(std::move(auth_cache_path_)),
      token_file_path(std::move(token_file_path_)),
      client(std::move(client_)),
      profile_cache(std::move(cache)),
      credentials(std::move(credentials_)),
      protect(std::move(protect_)) {}

namespace {

// The URL as a browser reads one typed in: surrounding C0 controls and spaces are not part of it.
std::string_view without_surrounding_blanks(std::string_view text) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string choose_account_base_url(const std::optional<std::string>& override_value) {
  if (!override_value || !unicode::is_valid_utf8(*override_value) || unicode::is_blank(*override_value)) {
    return std::string(builtin_account_url);
  }
  // Judged as a URL without its surrounding blanks, but used as given.
  auto url = base::Url::parse(without_surrounding_blanks(*override_value));
  if (url && (url->scheme() == "https" || (url->scheme() == "http" && url->is_loopback()))) return *override_value;
  // Every account request carries the access token: it goes in the clear to this machine only.
  log::warn(log_target, "ignoring {}: only https, or plain http to a loopback host, is allowed; using {}",
            account_url_variable, builtin_account_url);
  return std::string(builtin_account_url);
}

std::string account_base_url(const platform::Environment& env) {
  return choose_account_base_url(env.get(account_url_variable));
}

std::unique_ptr<AuthState> make_auth_state(std::string base_url, const std::filesystem::path& config_dir,
                                           AuthPlatform platform, std::chrono::milliseconds timeout,
                                           std::shared_ptr<base::Clock> clock) {
  auto auth_path = config_dir / "auth.json";
  auto cache = load_profile_cache(auth_path);
  return std::make_unique<AuthState>(std::move(base_url), auth_path, config_dir / "tokens.json",
                                     HttpClient(std::move(platform.net), timeout, std::move(clock)),
                                     std::move(cache),
                                     std::move(platform.credentials), std::move(platform.protect));
}

base::Result<ProfileCache> parse_profile_cache(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return base::fail(std::move(doc.error()));
  if (!doc->is_object()) return base::fail(json::invalid_type(*doc, "struct ProfileCache"));
  ProfileCache cache;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : doc->as_object()) {
    std::string* field = key == "email" ? &cache.email
                         : key == "org" ? &cache.org
                         : key == "plan" ? &cache.plan
                         : key == "endpoint" ? &cache.endpoint
                                             : nullptr;
    if (!field) continue;
    if (!seen.insert(key).second) return base::fail(json::duplicate_field(value, key));
    if (!value.is_string()) return base::fail(json::invalid_type(value, "a string"));
    *field = value.as_string();
  }
  return cache;
}

ProfileCache load_profile_cache(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return {};
  return parse_profile_cache(*text).value_or(ProfileCache{});
}

std::string profile_cache_to_json(const ProfileCache& cache) {
  json::Value doc = json::Value::object();
  doc.push("email", cache.email);
  doc.push("org", cache.org);
  doc.push("plan", cache.plan);
  doc.push("endpoint", cache.endpoint);
  return json::to_pretty(doc);
}

void save_auth_cache(AuthState& state, ProfileCache cache) {
  (void)fs::create_dirs(state.auth_cache_path.parent_path());
  if (auto written = fs::replace_file(state.auth_cache_path, profile_cache_to_json(cache)); !written) {
    log::warn(log_target, "failed writing auth cache: {}", written.error());
  }
  state.profile_cache.set(std::move(cache));
}

AuthStatus auth_status(const AuthState& state) {
  // The token is read before the cache lock and dropped at once.
  bool logged_in = read_access_token(state).has_value();
  auto cache = state.profile_cache.get();
  return AuthStatus{logged_in, std::move(cache.email), std::move(cache.org), std::move(cache.plan)};
}

json::Value write_auth_status(const AuthStatus& status) {
  json::Value doc = json::Value::object();
  doc.push("loggedIn", status.logged_in);
  doc.push("email", status.email);
  doc.push("org", status.org);
  doc.push("plan", status.plan);
  return doc;
}

void emit_auth_status(const AuthState& state, const EmitFn& emit) {
  if (!emit) return;
  auto payload = write_auth_status(auth_status(state));
  try {
    emit(auth_status_event, payload);
  } catch (const std::exception&) {
    // Nobody to tell: the pages ask again with get_auth_status.
  }
}

}  // namespace morvane::auth
