/*
 * Decides whether a page may run a command. Capabilities are expanded through the permission
 * manifest into flat command keys, and each key gets a list of grants naming a context and label
 * patterns. A call is checked by looking up its command and testing the grants against the
 * caller's document URL and its window or web view label; denies are consulted before allows, and
 * a command without a covering allow is refused. AccessControl keeps the manifest and both grant
 * tables under one mutex, so a check sees a run-time capability either whole or not at all.
 */
#include "framework/acl.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "framework/app.hpp"

namespace morvane::framework::acl {

namespace {

// Default sets name other sets; a cycle in the data must end in an error, not a stack overflow.
constexpr int max_set_depth = 16;

// Handles ASCII only and ignores the locale, unlike std::tolower, so schemes and hosts compare the
// same on every machine.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An absolute URL cut into its scheme, authority and path (up to the query or fragment).
struct UrlParts {
  std::string scheme;  // lower case
  std::string_view authority;
  std::string_view path;
};

// With `app.example/a/b?x=1` after the "://", the authority is `app.example` and the path `/a/b`;
// with `app.example?x=1` the path is empty. Authority and path are views into `url`, so the result
// must not outlive that text.
std::optional<UrlParts> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (!is_alpha(scheme.front())) return std::nullopt;
  for (char c : scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  UrlParts parts;
  parts.scheme = lowered(scheme);
  parts.authority = rest.substr(0, end);
  if (end == std::string_view::npos) {
    parts.path = {};
  } else {
    std::string_view tail = rest.substr(end);
    parts.path = tail.substr(0, tail.find_first_of("?#"));
  }
  return parts;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// "host[:port]" to its serialised form; nullopt for user information, empty or odd hosts, and
// ports that are not numbers up to 65535.
std::optional<std::string> serialise_authority(std::string_view scheme, std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  std::string_view host;
  std::string_view port;
  // A bracketed host is an IPv6 literal, whose own colons must not be taken for the port
  // separator; only what follows the ']' is searched for a port.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!is_digit(c) && !(ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') && c != ':' && c != '.') return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    // '@' is not among the accepted characters, which is what turns user information away. Neither
    // is '*', so a URL pattern cannot have a wildcard in its host.
    for (char c : host)
      if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  std::string out = lowered(host);
  // The port is parsed and printed anew: for https, "0443" becomes 443 and is dropped as the
  // default, while "8080" is appended as ":8080". A colon with nothing after it counts as no port.
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
    if (default_port(scheme) != value) out += fmt::format(":{}", value);
  }
  return out;
}

// On a mismatch the scan returns to the latest '*' and lets it take one more character; earlier
// stars need no second try. For "a*c" on "abcc" the star first takes nothing, then "b", and after
// the pattern runs out with one 'c' left it takes "bc" and the match succeeds. A star takes '/'
// like any other character.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void add_unique(std::vector<std::string>& list, const std::string& key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
}

// Adds what `ref` stands for to `out`, recursing through sets until it meets plain permissions.
// Depths 0 to 16 pass and 17 is the error. On failure `out` may already hold the commands of
// earlier members, so the caller has to discard it, as resolve_permissions does.
base::Status expand(const PermissionManifest& manifest, const PermissionRef& ref, int depth, ResolvedCommands& out) {
  if (depth > max_set_depth) return base::failf("permission sets nest too deep at `{}:{}`", ref.ns, ref.name);
  auto entry = manifest.find(ref.ns);
  if (entry == manifest.end()) return base::failf("unknown permission namespace `{}`", ref.ns);
  const Manifest& m = entry->second;

  const std::vector<std::string>* members = nullptr;
  // The order of these branches settles name clashes: "default" means the default set whatever the
  // maps hold, and a permission is taken before a set of the same name.
  if (ref.name == default_set_name) {
    if (!m.default_set) return {};
    members = &m.default_set->permissions;
  } else if (auto p = m.permissions.find(ref.name); p != m.permissions.end()) {
    for (const auto& c : p->second.allowed_commands) add_unique(out.allowed, c);
    for (const auto& c : p->second.denied_commands) add_unique(out.denied, c);
    return {};
  } else if (auto s = m.permission_sets.find(ref.name); s != m.permission_sets.end()) {
    members = &s->second.permissions;
  } else {
    return base::failf("permission `{}` not found in `{}`", ref.name, ref.ns);
  }
  for (const auto& member : *members) {
    // A bare member name belongs to the namespace of the set that lists it, not to the
    // application's, hence the explicit fallback.
    auto inner = parse_permission_identifier(member, ref.ns);
    if (!inner) return base::fail(std::move(inner).error());
    if (auto st = expand(manifest, *inner, depth + 1, out); !st) return st;
  }
  return {};
}

// One matching pattern in either list is enough; a grant with both lists empty covers nobody.
bool covers_labels(const CommandGrant& grant, const Caller& caller) {
  for (const auto& w : grant.windows)
    if (label_pattern_matches(w, caller.window_label)) return true;
  for (const auto& v : grant.webviews)
    if (label_pattern_matches(v, caller.webview_label)) return true;
  return false;
}

bool any_covers(const ResolvedGrants& grants, std::string_view command, const Caller& caller) {
  auto it = grants.find(std::string(command));
  if (it == grants.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const CommandGrant& g) { return grant_matches(g, caller); });
}

}  // namespace

base::Result<PermissionRef> parse_permission_identifier(std::string_view identifier,
                                                        std::string_view fallback_namespace) {
  auto colon = identifier.rfind(':');
  PermissionRef ref;
  if (colon == std::string_view::npos) {
    ref.ns = std::string(fallback_namespace);
    ref.name = std::string(identifier);
  } else {
    ref.ns = std::string(identifier.substr(0, colon));
    ref.name = std::string(identifier.substr(colon + 1));
  }
  // Only the name's characters are checked here. A namespace that is not in the manifest is found
  // out later, by expand.
  bool ok = !ref.ns.empty() && !ref.name.empty();
  for (char c : ref.name) ok = ok && (is_alpha(c) || is_digit(c) || c == '-' || c == '_');
  if (!ok) return base::failf("invalid permission identifier '{}'", identifier);
  return ref;
}

base::Result<ResolvedCommands> resolve_permissions(const PermissionManifest& manifest,
                                                   const std::vector<std::string>& identifiers) {
  ResolvedCommands out;
  for (const auto& id : identifiers) {
    auto ref = parse_permission_identifier(id);
    if (!ref) return base::fail(std::move(ref).error());
    if (auto st = expand(manifest, *ref, 0, out); !st) return base::fail(std::move(st).error());
  }
  return out;
}

base::Status resolve_capability(const PermissionManifest& manifest, const Capability& capability,
                                ResolvedGrants& allows, ResolvedGrants& denies) {
  // Patterns and permissions are both checked before the first append below; that order is what
  // leaves the two maps untouched on failure.
  for (const auto& pattern : capability.remote_urls) {
    if (auto st = check_url_pattern(pattern); !st) {
      return base::fail(std::move(st).error().context(fmt::format("capability `{}`", capability.identifier)));
    }
  }
  auto resolved = resolve_permissions(manifest, capability.permissions);
  if (!resolved) {
    return base::fail(std::move(resolved).error().context(fmt::format("capability `{}`", capability.identifier)));
  }
  // The grants are built once and copied under each key: a local capability with two remote URLs
  // gives three grants per key. With neither, the keys get an empty list, which covers nobody.
  std::vector<CommandGrant> grants;
  if (capability.local) {
    grants.push_back(CommandGrant{GrantContext::local, {}, capability.windows, capability.webviews, std::nullopt});
  }
  for (const auto& pattern : capability.remote_urls) {
    grants.push_back(CommandGrant{GrantContext::remote, pattern, capability.windows, capability.webviews, std::nullopt});
  }
  for (const auto& key : resolved->allowed) {
    auto& list = allows[key];
    list.insert(list.end(), grants.begin(), grants.end());
  }
  for (const auto& key : resolved->denied) {
    auto& list = denies[key];
    list.insert(list.end(), grants.begin(), grants.end());
  }
  return {};
}

std::optional<std::string> url_origin(std::string_view url) {
  auto parts = split_url(url);
  if (!parts || !default_port(parts->scheme)) return std::nullopt;
  auto authority = serialise_authority(parts->scheme, parts->authority);
  if (!authority) return std::nullopt;
  return parts->scheme + "://" + *authority;
}

base::Status check_url_pattern(std::string_view pattern) {
  auto parts = split_url(pattern);
  if (!parts || !default_port(parts->scheme) || !serialise_authority(parts->scheme, parts->authority)) {
    return base::failf("unsupported URL pattern `{}`: it must start with an http(s) origin", pattern);
  }
  if (parts->path.empty() || pattern.find_first_of("?#") != std::string_view::npos) {
    return base::failf("unsupported URL pattern `{}`: it must end in a path", pattern);
  }
  // These characters have a meaning in the URL Pattern syntax; refusing them keeps them from being
  // compared as plain text.
  for (char c : parts->path) {
    if (c == ':' || c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '\\') {
      return base::failf("unsupported URL pattern `{}`: only '*' may stand for text in the path", pattern);
    }
  }
  return {};
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  if (!check_url_pattern(pattern)) return false;
  auto pattern_origin = url_origin(pattern);
  auto origin = url_origin(url);
  if (!pattern_origin || !origin || *pattern_origin != *origin) return false;
  // Both splits succeed, because url_origin has already split the same two texts above.
  auto pattern_parts = split_url(pattern);
  auto url_parts = split_url(url);
  std::string_view path = url_parts->path.empty() ? std::string_view("/") : url_parts->path;
  return glob_matches(pattern_parts->path, path);
}

bool label_pattern_matches(std::string_view pattern, std::string_view label) {
  return glob_matches(pattern, label);
}

bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  bool context_fits = false;
  if (grant.context == GrantContext::local) {
    // A document URL without an http(s) origin gives nullopt here and so fits no local grant; a
    // remote grant turns it away in url_pattern_matches.
    auto origin = url_origin(caller.url);
    context_fits = origin && *origin == local_origin;
  } else {
    context_fits = url_pattern_matches(grant.remote_url_pattern, caller.url);
  }
  return context_fits && covers_labels(grant, caller);
}

std::string refusal_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

AccessControl::AccessControl(AccessData data) : data_(std::move(data)) {}

base::Status AccessControl::add_capability(const Capability& capability) {
  std::lock_guard lock(mu_);
  // The capability is resolved into copies, which replace the tables only on success. Holding the
  // lock throughout keeps two additions from overwriting each other's result.
  ResolvedGrants allows = data_.allows;
  ResolvedGrants denies = data_.denies;
  if (auto st = resolve_capability(data_.manifest, capability, allows, denies); !st) return st;
  data_.allows = std::move(allows);
  data_.denies = std::move(denies);
  return {};
}

std::optional<std::string> AccessControl::check(std::string_view command, const Caller& caller) const {
  std::lock_guard lock(mu_);
  if (any_covers(data_.denies, command, caller)) return refusal_text(command);
  if (any_covers(data_.allows, command, caller)) return std::nullopt;
  // Reached when the command has no entry and when its allows cover other callers only; the text
  // is the same as for a deny.
  return refusal_text(command);
}

AccessData AccessControl::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace morvane::framework::acl

namespace morvane::framework::acl {

std::function<std::optional<std::string>(const AppHandle&, const InvokeCall&)> invoke_gate(
    std::shared_ptr<AccessControl> access) {
  // The returned function shares ownership of the layer, so the layer lives as long as the gate
  // does, and a capability added later counts from the next call on.
  return [access = std::move(access)](const AppHandle&, const InvokeCall& call) {
    return access->check(call.command, Caller{call.window_label, call.webview_label, call.url});
  };
}

}  // namespace morvane::framework::acl
