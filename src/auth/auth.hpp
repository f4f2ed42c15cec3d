#pragma once
// The account half of the desktop: where the account service is, the stored tokens (credential
// vault with a protected file fallback), the account cache `auth.json`, the status the pages see,
// and the device-code, logout and profile requests.
//
// Tokens never appear in a log line, and none is written anywhere in the clear.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/credentials.hpp"
#include "platform/net.hpp"
#include "platform/protect.hpp"

namespace morvane::platform {
class Environment;
}

namespace morvane::auth {

inline constexpr std::string_view log_target = "morvane_deradez_desktop::auth";

// The credential-store service: the application identifier, which also names the config folder.
inline constexpr std::string_view credential_service = "ai.morvane.deradez";
inline constexpr std::string_view access_token_key = "accessToken";
inline constexpr std::string_view refresh_token_key = "refreshToken";

// The account service's own address, and the variable that points the desktop elsewhere.
inline constexpr std::string_view builtin_account_url = "https://api.morvane.ai";
inline constexpr std::string_view account_url_variable = "MORVANE_ACCOUNT_URL";

inline constexpr std::chrono::milliseconds account_request_timeout{10'000};

// The text every account request fails with when the service cannot be reached (the transport
// failure is its cause).
inline constexpr std::string_view unreachable_message = "cannot reach the account service";

// A value behind its own mutex, held only for a copy or a swap.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// An HTTP client with a total time-out per request (connect, send and the whole answer). A request
// without its own Accept header asks for "*/*". With a clock, the time-out is also kept on that
// clock (the one every other deadline of the run uses); the network's own timer stays as a
// backstop.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<platform::Network> net, std::chrono::milliseconds timeout,
             std::shared_ptr<base::Clock> clock = nullptr);
  Task<base::Result<platform::HttpResponse>> send(platform::HttpRequest request) const;
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<platform::Network> net_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<base::Clock> clock_;
};

// What the desktop knows of the signed-in account; an empty text means absent.
struct ProfileCache {
  std::string email;
  std::string org;
  std::string plan;
  std::string endpoint;  // the account's own dictation gateway
  friend bool operator==(const ProfileCache&, const ProfileCache&) = default;
};

struct AuthStatus {
  bool logged_in = false;
  std::string email;
  std::string org;
  std::string plan;
  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};

// The platform facilities the account state works through.
struct AuthPlatform {
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<platform::DataProtection> protect;
  std::shared_ptr<platform::Network> net;
};

struct AuthState {
  AuthState(std::string base_url, std::filesystem::path auth_cache_path, std::filesystem::path token_file_path,
            HttpClient client, ProfileCache cache, std::shared_ptr<platform::CredentialStore> credentials,
            std::shared_ptr<platform::DataProtection> protect);
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  const std::string base_url;
  const std::filesystem::path auth_cache_path;
  const std::filesystem::path token_file_path;
  const HttpClient client;
  Guarded<std::optional<std::string>> pending_device_code;
  Guarded<ProfileCache> profile_cache;
  const std::shared_ptr<platform::CredentialStore> credentials;
  const std::shared_ptr<platform::DataProtection> protect;
};

// The account service's base URL: the override when it is set and not blank (used unchanged),
// else the built-in one. An override that would carry tokens in the clear (plain http to a host
// other than this machine) or that is not an http(s) URL is refused with a warning.
std::string choose_account_base_url(const std::optional<std::string>& override_value);
// The same rule applied to MORVANE_ACCOUNT_URL of this environment.
std::string account_base_url(const platform::Environment& env);

// Builds the account state for a configuration folder: `auth.json` and `tokens.json` in it, the
// cache read from `auth.json`, and an account client with the given total time-out (kept on
// `clock` when one is given).
std::unique_ptr<AuthState> make_auth_state(std::string base_url, const std::filesystem::path& config_dir,
                                           AuthPlatform platform,
                                           std::chrono::milliseconds timeout = account_request_timeout,
                                           std::shared_ptr<base::Clock> clock = nullptr);

// --- credential store and tokens ---------------------------------------------------------

// The vault entry of one key: target "<key>.ai.morvane.deradez", user name the key, the secret
// as UTF-16LE without terminator.
struct CredentialEntry {
  std::string key;
  std::string target_name;

  base::Result<std::string> get_secret(platform::CredentialStore& store) const;
  base::Status set_secret(platform::CredentialStore& store, std::string_view secret) const;
  base::Status delete_credential(platform::CredentialStore& store) const;
};

base::Result<CredentialEntry> credential_entry(std::string_view key);

// The access token, asked afresh of the store (then of `tokens.json`) on every call.
std::optional<std::string> read_access_token(const AuthState& state);
base::Status store_token(const AuthState& state, std::string_view key, std::string_view token);
// Forgets the account on this computer: both credentials, `tokens.json`, `auth.json`, the cache
// in memory and the pending device code.
void clear_tokens(AuthState& state);
// The fallback file as a map; empty when missing, unreadable, not JSON or not an object.
std::map<std::string, json::Value> read_token_file(const std::filesystem::path& path);

// --- account cache and status -----------------------------------------------------------

base::Result<ProfileCache> parse_profile_cache(std::string_view text);
// The cache as `auth.json` holds it; the empty cache when the file is missing or unusable.
ProfileCache load_profile_cache(const std::filesystem::path& path);
std::string profile_cache_to_json(const ProfileCache& cache);
void save_auth_cache(AuthState& state, ProfileCache cache);

AuthStatus auth_status(const AuthState& state);
json::Value write_auth_status(const AuthStatus& status);

using EmitFn = std::function<void(std::string_view event, const json::Value& payload)>;
inline constexpr std::string_view auth_status_event = "auth://status";
// Sends the current status to every web view; a failure to emit is dropped.
void emit_auth_status(const AuthState& state, const EmitFn& emit);

// --- account-service requests -----------------------------------------------------------

struct DeviceStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::uint64_t> interval;
  std::optional<std::uint64_t> expires_in;
};

struct DevicePollResponse {
  std::string status;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

base::Result<DeviceStartResponse> read_device_start_response(std::string_view body);
base::Result<DevicePollResponse> read_device_poll_response(std::string_view body);

Task<base::Result<DeviceStartResponse>> start_device_code(AuthState& state);
// "pending", "ok" (the tokens are stored) or "expired".
Task<base::Result<std::string>> poll_device_code(AuthState& state);
Task<void> remote_logout(const AuthState& state);
Task<base::Result<json::Value>> get_profile(const AuthState& state);

}  // namespace morvane::auth
