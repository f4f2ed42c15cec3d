#pragma once
// The permission manifest and the capabilities of this application's pages: which command each
// permission names, which pages get which permissions. Only the framework's permission layer
// reads these; the application hands them over when it is built.

#include <span>
#include <string>
#include <string_view>

#include "framework/acl.hpp"

namespace morvane::manifest {

// One command of the application's command surface as the manifest declares it.
struct DeclaredCommand {
  std::string_view name;
  bool handled;        // the dispatcher answers it
  bool local_windows;  // the local pages may call it
  bool web_app;        // the hosted web app may call it
};

// The 45 declared commands, in byte order of their names.
std::span<const DeclaredCommand> declared_commands();

// "open_morvane_window" -> "open-morvane-window".
std::string kebab_name(std::string_view command);

// Every namespace: the application's own ("__app-acl__", an allow and a deny permission per
// declared command), the umbrella "core" whose default set gathers the core facilities', the
// nine core facilities ("core:app", "core:event", ...) and the plug-ins "autostart",
// "deep-link", "global-shortcut" and "updater". Framework command keys read
// "plugin:<facility>|<command>".
framework::acl::PermissionManifest permission_manifest();

// The embedded front-end's pages in the windows "main" and "overlay".
framework::acl::Capability local_windows_capability();

// "morvane-web-" and the origin with every character other than an ASCII letter or digit
// written as "-".
std::string web_app_capability_identifier(std::string_view origin);
// The hosted web app's pages of `origin` (e.g. "https://app.morvane.ai"), in the web view
// `morvane` only.
framework::acl::Capability web_app_capability(std::string_view origin);

// The manifest with the local windows' grants already resolved.
framework::acl::AccessData access_data();

}  // namespace morvane::manifest
