// The account-service requests of the device-code sign-in, the logout and the profile.

#include <set>

#include "auth/auth.hpp"

namespace morvane::auth {

namespace {

// The path is appended to base_url as it stands, so it starts with its own slash and base_url
// should end without one. Headers and body are left empty for set_json_body and set_bearer.
platform::HttpRequest make_request(const AuthState& state, std::string method, std::string_view path) {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = state.base_url + std::string(path);
  return r;
}

void set_json_body(platform::HttpRequest& r, std::string body) {
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
}

void set_bearer(platform::HttpRequest& r, std::string_view token) {
  r.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
}

// Gives the message only; the caller adds which request failed through context. It reads the URL
// from the request, so that must not have been moved away yet.
base::Error status_error(const platform::HttpRequest& r, int status) {
  return base::Error(fmt::format("HTTP status {} for url ({})", status, r.url));
}

// For a request that got no answer at all. An answer with a failing status goes through
// status_error or its own branch instead.
base::Error unreachable(base::Error cause) { return std::move(cause).context(std::string(unreachable_message)); }

// Field readers for the strict answer records: each field from its own JSON type only.
base::Status take_field(const json::Value& v, std::string& out) {
  if (!v.is_string()) return base::fail(json::invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}
// A null and an absent key end the same way, with the field empty. The plain string overload above
// refuses null.
base::Status take_field(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return base::fail(json::invalid_type(v, "a string"));
  out = v.as_string();
  return {};
}
base::Status take_field(const json::Value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // The kind must be u64 itself; no other number kind is converted.
  if (v.kind() != json::Kind::u64) return base::fail(json::invalid_type(v, "u64"));
  out = v.as_u64();
  return {};
}

// Reads the members of an answer object: known keys once each, unknown keys skipped, required
// keys present.
template <class Bind>
base::Status read_record(const json::Value& doc, std::string_view record, std::initializer_list<std::string_view> required,
                         Bind bind) {
  if (!doc.is_object()) return base::fail(json::invalid_type(doc, fmt::format("struct {}", record)));
  // The views point at keys owned by doc, which outlives this call.
  std::set<std::string_view> seen;
  for (const auto& [key, value] : doc.as_object()) {
    bool known = false;
    // bind compares the key and calls the callback with the matching field. Only that call sets
    // known, so a key that bind returns from without calling it is skipped, and may even repeat.
    base::Status st = bind(key, [&](auto& field) -> base::Status {
      known = true;
      return take_field(value, field);
    });
    if (!known) continue;
    // Tested before st, so a repeated key is reported as a duplicate even when its second value
    // also has the wrong type. The second value may already have overwritten the field, but the
    // callers drop the record on an error.
    if (!seen.insert(key).second) return base::fail(json::duplicate_field(value, key));
    if (!st) return st;
  }
  for (auto key : required) {
    if (!seen.contains(key)) return base::fail(json::missing_field(doc, key));
  }
  return {};
}

}  // namespace

base::Result<DeviceStartResponse> read_device_start_response(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return base::fail(std::move(doc.error()));
  DeviceStartResponse r;
  auto st = read_record(*doc, "DeviceStartResponse", {"deviceCode", "userCode", "verificationUri"},
                        [&](const std::string& key, auto take) -> base::Status {
                          if (key == "deviceCode") return take(r.device_code);
                          if (key == "userCode") return take(r.user_code);
                          if (key == "verificationUri") return take(r.verification_uri);
                          // Not in the required list: without interval or expiresIn the field
                          // stays empty and the answer is still accepted.
                          if (key == "interval") return take(r.interval);
                          if (key == "expiresIn") return take(r.expires_in);
                          return {};
                        });
  if (!st) return base::fail(std::move(st.error()));
  return r;
}

base::Result<DevicePollResponse> read_device_poll_response(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return base::fail(std::move(doc.error()));
  DevicePollResponse r;
  // Only status is required, since a pending answer has no tokens to give. poll_device_code checks
  // for the access token itself once the status is ok.
  auto st = read_record(*doc, "DevicePollResponse", {"status"}, [&](const std::string& key, auto take) -> base::Status {
    if (key == "status") return take(r.status);
    if (key == "accessToken") return take(r.access_token);
    if (key == "refreshToken") return take(r.refresh_token);
    return {};
  });
  if (!st) return base::fail(std::move(st.error()));
  return r;
}

Task<base::Result<DeviceStartResponse>> start_device_code(AuthState& state) {
  auto request = make_request(state, "POST", "/v1/device/start");
  set_json_body(request, json::Writer().begin_object().member("platform", "windows").end_object().take());
  // The request is passed as a copy, because status_error still needs its URL below.
  auto response = co_await state.client.send(request);
  if (!response) co_return base::fail(unreachable(std::move(response.error())));
  // Only 400 to 599 counts as a failure here. Another status, such as 204, goes on to the reader,
  // which then judges the body.
  if (response->status >= 400 && response->status <= 599) {
    co_return base::fail(status_error(request, response->status).context("device/start failed"));
  }
  auto record = read_device_start_response(response->body);
  if (!record) co_return base::fail(std::move(record.error()).context("invalid device/start response"));
  // Set only once the whole answer has been read, so a failed start leaves an earlier pending code
  // as it was. poll_device_code takes the code from here.
  state.pending_device_code.set(record->device_code);
  co_return std::move(*record);
}

Task<base::Result<std::string>> poll_device_code(AuthState& state) {
  auto code = state.pending_device_code.get();
  // Without a started sign-in there is nothing to ask, so the answer is given without a request.
  if (!code) co_return std::string("expired");
  auto request = make_request(state, "POST", "/v1/device/poll");
  set_json_body(request, json::Writer().begin_object().member("deviceCode", *code).end_object().take());
  auto response = co_await state.client.send(std::move(request));
  // The pending code is kept when no answer came, so the next poll can try again with it.
  if (!response) co_return base::fail(unreachable(std::move(response.error())));
  // Any status outside 200 to 299 ends this sign-in, a 500 as much as a 404: the code is forgotten
  // and later polls say expired until a new start.
  if (response->status < 200 || response->status > 299) {
    state.pending_device_code.set(std::nullopt);
    co_return std::string("expired");
  }
  auto answer = read_device_poll_response(response->body);
  if (!answer) co_return base::fail(std::move(answer.error()).context("invalid poll response"));
  if (answer->status == "ok") {
    if (!answer->access_token) co_return base::fail("poll ok without accessToken");
    // The access token has to be stored before the code is cleared and ok is reported; if storing
    // fails, the error goes out and the code stays pending.
    if (auto st = store_token(state, access_token_key, *answer->access_token); !st) {
      co_return base::fail(std::move(st.error()).context("storing access token"));
    }
    // Signing in works without a refresh token, so neither its absence nor a failure to store it
    // changes the result.
    if (answer->refresh_token) (void)store_token(state, refresh_token_key, *answer->refresh_token);
    state.pending_device_code.set(std::nullopt);
    co_return std::string("ok");
  }
  // The one status that keeps the code for another poll. Any status other than ok and pending
  // falls through and ends the sign-in.
  if (answer->status == "pending") co_return std::string("pending");
  state.pending_device_code.set(std::nullopt);
  co_return std::string("expired");
}

// Best effort: the result of the request is dropped. The token is read from the store here, so
// this must run before the local tokens are cleared.
Task<void> remote_logout(const AuthState& state) {
  auto token = read_access_token(state);
  if (!token) co_return;
  auto request = make_request(state, "POST", "/v1/session/logout");
  set_bearer(request, *token);
  // Drops this copy before the coroutine suspends; the header keeps the one the request needs.
  token.reset();
  (void)co_await state.client.send(std::move(request));
}

Task<base::Result<json::Value>> get_profile(const AuthState& state) {
  auto token = read_access_token(state);
  if (!token) co_return base::fail("not logged in");
  auto request = make_request(state, "GET", "/v1/profile");
  set_bearer(request, *token);
  token.reset();
  // The request is moved into send, so the URL is saved first for the error text.
  auto url = request.url;
  auto response = co_await state.client.send(std::move(request));
  if (!response) co_return base::fail(unreachable(std::move(response.error())));
  if (response->status >= 400 && response->status <= 599) {
    co_return base::fail(base::Error(fmt::format("HTTP status {} for url ({})", response->status, url))
                             .context("profile lookup failed"));
  }
  auto value = json::parse(response->body);
  if (!value) co_return base::fail(std::move(value.error()).context("invalid profile response"));
  co_return std::move(*value);
}

}  // namespace morvane::auth
