#pragma once
// The data of the access-control layer: the permission manifest (which permission allows or
// denies which command), capabilities (which pages get which permissions) and the grants they
// resolve into. The data is the application's (built-in tables and run-time grants); the
// mechanism that resolves capabilities and decides each call lives with the framework's
// permission layer (acl.cpp).
//
// Command keys: the application's own commands under their own names ("get_settings"); the
// framework's own commands as "plugin:<facility>|<command>" ("plugin:event|listen",
// "plugin:window|show"), where the facilities are the framework's namespaces ("core:event",
// "core:window", "autostart", "deep-link", "updater", ...).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::framework::acl {

struct Permission {
  std::string identifier;                     // "allow-get-settings", "deny-get-settings"
  std::vector<std::string> allowed_commands;  // command keys
  std::vector<std::string> denied_commands;
};

struct PermissionSet {
  std::string identifier;  // "default"
  std::string description;
  std::vector<std::string> permissions;  // member identifiers, in order
};

// One namespace's permissions.
struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier
  std::map<std::string, PermissionSet> permission_sets;
};

// Every namespace's manifest, by namespace key in byte order. The application's own namespace
// has the key "__app-acl__".
using PermissionManifest = std::map<std::string, Manifest>;

enum class GrantContext { local, remote };

// One grant of a command: who may call it.
struct CommandGrant {
  GrantContext context = GrantContext::local;
  std::string remote_url_pattern;           // a URL Pattern, for remote grants only
  std::vector<std::string> windows;         // window label patterns
  std::vector<std::string> webviews;        // web-view label patterns
  std::optional<std::uint64_t> scope;       // none in this system
};

// Command key → its grants, in byte order.
using ResolvedGrants = std::map<std::string, std::vector<CommandGrant>>;

// Which pages get which permissions. A permission identifier is "<namespace>:<identifier>",
// "<namespace>:default" for a namespace's default set, or a bare identifier for the
// application's own namespace.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;                     // pages served from the embedded front-end
  std::vector<std::string> remote_urls;  // URL patterns of remote pages
  std::vector<std::string> permissions;
};

// What the permission layer starts from: the manifest and the grants resolved ahead of time.
struct AccessData {
  PermissionManifest manifest;
  ResolvedGrants allows;
  ResolvedGrants denies;
};

// ---- the mechanism -------------------------------------------------------------------------

// The application's own namespace: bare permission identifiers name its permissions.
inline constexpr std::string_view app_namespace = "__app-acl__";
inline constexpr std::string_view default_set_name = "default";

// A permission identifier split at its last ':' ("core:event:allow-listen" is the permission
// "allow-listen" of "core:event"); a bare identifier names `fallback_namespace`.
struct PermissionRef {
  std::string ns;
  std::string name;
};
base::Result<PermissionRef> parse_permission_identifier(std::string_view identifier,
                                                        std::string_view fallback_namespace = app_namespace);

// What a list of permission identifiers allows and denies: command keys, each once, in the
// order met. A default set stands for its members (which may name other namespaces' default
// sets); a manifest without one contributes nothing for it.
struct ResolvedCommands {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};
base::Result<ResolvedCommands> resolve_permissions(const PermissionManifest& manifest,
                                                   const std::vector<std::string>& identifiers);

// Appends one grant per context of the capability (local, and one per remote URL pattern) to
// every command key it allows (denies). Nothing is added when any identifier fails to resolve
// or a pattern is not one this layer can match.
base::Status resolve_capability(const PermissionManifest& manifest, const Capability& capability,
                                ResolvedGrants& allows, ResolvedGrants& denies);

// Who makes a call: the window and web view labels and the calling document's URL.
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string url;
};

// The serialised origin of an absolute http(s) URL ("https://app.example", the port only when
// it is not the scheme's default, scheme and host in lower case); nullopt for anything else,
// URLs with user information included.
std::optional<std::string> url_origin(std::string_view url);

// URL patterns: "<scheme>://<host>[:<port>]<path>", where the path may hold '*' (any run of
// characters) and nothing else of the pattern syntax; the query and fragment of a URL are not
// compared. Whether the pattern is one this layer can match.
base::Status check_url_pattern(std::string_view pattern);
bool url_pattern_matches(std::string_view pattern, std::string_view url);
// Label patterns: exact, with '*' standing for any run of characters.
bool label_pattern_matches(std::string_view pattern, std::string_view label);

// Whether the grant covers the caller: the page's context (a document of the local origin for
// a local grant, a URL the pattern matches for a remote one) and one of its window patterns or
// web-view patterns.
bool grant_matches(const CommandGrant& grant, const Caller& caller);

// "Command {} not allowed by ACL".
std::string refusal_text(std::string_view command);

// The permission layer of a running application: the manifest, the grants resolved ahead of
// time and those added while it runs. Safe to use from any thread.
class AccessControl {
 public:
  explicit AccessControl(AccessData data);

  // Resolves a capability against the manifest and adds its grants; on failure nothing of it
  // is added.
  base::Status add_capability(const Capability& capability);

  // A refusal text, or nullopt when the caller may run the command: a deny that covers the
  // caller refuses whatever allows it; otherwise some allow must cover it.
  std::optional<std::string> check(std::string_view command, const Caller& caller) const;

  // A copy of the grants in force.
  AccessData snapshot() const;

 private:
  mutable std::mutex mu_;
  AccessData data_;
};

}  // namespace morvane::framework::acl

namespace morvane::framework {
class AppHandle;
struct InvokeCall;
namespace acl {
// The framework's invoke gate over an access-control layer.
std::function<std::optional<std::string>(const AppHandle&, const InvokeCall&)> invoke_gate(
    std::shared_ptr<AccessControl> access);
}  // namespace acl
}  // namespace morvane::framework
