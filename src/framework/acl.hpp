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
#include <map>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace morvane::framework::acl
