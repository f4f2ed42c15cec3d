/*
 * Builds the permission data that decides which windows and pages may call which commands. Static
 * tables of application and framework commands are expanded into a manifest with an allow and a
 * deny permission per command, grouped by namespace. Capabilities then grant permissions by name,
 * one for the local windows and one for the web app at a given origin. access_data joins the
 * manifest with the local grants, so a name used in that capability must exist in the tables.
 */
#include "manifest/permissions.hpp"

#include <array>
#include <vector>

#include "base/panic.hpp"

namespace morvane::manifest {

namespace acl = framework::acl;

namespace {

// Each entry gets its permission pair whatever its flags say; the flags do not decide whether a
// command exists in the manifest. The array size must equal the number of entries: a larger size
// would add entries with empty names and so a permission called "allow-".
constexpr std::array<DeclaredCommand, 45> commands{{
    {"app_info", true, true, true},
    {"auth_web_session", true, false, true},
    {"begin_device_login", false, false, false},
    {"cancel_hotkey_capture", true, true, true},
    {"capture_hotkey_conflicts", true, true, true},
    {"describe_hotkey", true, true, true},
    {"ehr_cancel_stepwise", false, false, false},
    {"ehr_forget_fields", true, true, true},
    {"ehr_get_active", true, false, true},
    {"ehr_learn_skip", true, true, true},
    {"ehr_learn_start", true, true, true},
    {"ehr_learn_stop", true, true, true},
    {"ehr_paste_next", false, false, false},
    {"ehr_status", true, true, true},
    {"ehr_transfer", true, false, true},
    {"get_auth_status", true, true, true},
    {"get_permission_status", true, true, false},
    {"get_profile", true, true, false},
    {"get_settings", true, true, true},
    {"get_snippets", true, true, false},
    {"get_wordlist", true, true, false},
    {"injection_self_test", false, false, false},
    {"list_microphones", true, true, true},
    {"logout", false, false, false},
    {"open_morvane_window", false, false, false},
    {"open_permission_settings", true, true, true},
    {"open_url", true, true, false},
    {"poll_device_login", false, false, false},
    {"preview_sound", true, true, true},
    {"put_snippets", true, true, false},
    {"put_wordlist", true, true, false},
    {"quit_app", false, false, false},
    {"restart_app", true, true, true},
    {"set_overlay_position", false, false, false},
    {"set_settings", true, true, true},
    {"shell_get_tab", false, false, false},
    {"shell_get_view", false, false, false},
    {"shell_open_view", false, false, false},
    {"shell_reload_morvane", true, true, false},
    {"shell_set_tab", false, false, false},
    {"shell_set_view", false, false, false},
    {"shell_show", false, false, false},
    {"start_hotkey_capture", true, true, true},
    {"start_mic_preview", true, true, true},
    {"stop_mic_preview", true, true, true},
}};

// The web app's application permissions, in the order its capability lists them.
constexpr std::array<std::string_view, 22> web_app_commands{
    "ehr_get_active",         "ehr_transfer",           "auth_web_session",     "get_settings",
    "set_settings",           "get_auth_status",        "list_microphones",     "start_mic_preview",
    "stop_mic_preview",       "preview_sound",          "open_permission_settings", "capture_hotkey_conflicts",
    "start_hotkey_capture",   "cancel_hotkey_capture",  "describe_hotkey",      "ehr_status",
    "ehr_learn_start",        "ehr_learn_skip",         "ehr_learn_stop",       "ehr_forget_fields",
    "app_info",               "restart_app"};

// One namespace of the framework: its facility name in command keys, the commands its default
// set allows, and the commands it has permissions for outside that set.
struct Facility {
  // Key in the manifest and prefix of permission names, as in "core:window:allow-show".
  std::string_view ns;
  // Used in command keys, where the "core:" part is absent: show in "core:window" has the key
  // "plugin:window|show".
  std::string_view facility;
  std::vector<std::string_view> defaults;
  // These get permissions too, but a capability has to name each one it wants.
  std::vector<std::string_view> others;
  bool has_default_set = true;
};

// The views point to string literals, so the returned entries stay valid however long they are
// kept.
std::vector<Facility> facilities() {
  return {
      {"core:app", "app",
       {"name", "version", "identifier", "framework_version", "bundle_type", "supports_multiple_windows",
        "register_listener", "remove_listener"},
       {"show", "hide", "set_theme"}},
      {"core:event", "event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"core:image", "image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"core:menu", "menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu", "set_as_help_menu", "text", "set_text",
        "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"},
       {}},
      {"core:path", "path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"core:resources", "resources", {"close"}, {}},
      {"core:tray", "tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click", "rect"},
       {}},
      {"core:webview", "webview",
       {"webviews", "position", "size", "toggle_devtools"},
       {"create_webview", "set_position", "set_size", "set_focus", "reparent", "close", "print"}},
      {"core:window", "window",
       {"windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
        "is_always_on_bottom", "label", "title", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme", "toggle_maximize"},
       {"show", "hide", "set_focus", "set_ignore_cursor_events", "close", "destroy", "minimize", "unminimize",
        "maximize", "unmaximize", "set_position", "set_size", "set_min_size", "set_max_size", "center",
        "set_title", "set_fullscreen", "set_decorations", "set_resizable", "set_always_on_top",
        "set_skip_taskbar", "set_content_protected", "start_dragging", "set_cursor_icon", "set_cursor_position", "set_icon",
        "request_user_attention"}},
      {"autostart", "autostart", {"enable", "disable", "is_enabled"}, {}},
      {"deep-link", "deep-link", {"get_current"}, {"register", "unregister", "is_registered"}},
      {"global-shortcut", "global-shortcut", {},
       {"register", "register_all", "unregister", "unregister_all", "is_registered"}},
      {"updater", "updater", {"check", "download", "install", "download_and_install"}, {}},
  };
}

// Each name here must also be the `ns` of an entry in facilities(), because the "core" default set
// refers to that entry's own default set.
constexpr std::array<std::string_view, 9> core_facilities{"core:app",  "core:event",     "core:image",
                                                          "core:menu", "core:path",      "core:resources",
                                                          "core:tray", "core:webview",   "core:window"};

// Adds two permissions for one command. For "ehr_status" they are "allow-ehr-status", with the key
// in its allow list, and "deny-ehr-status", with the key in its deny list. The key keeps its
// underscores; only the permission names are changed.
void add_pair(acl::Manifest& m, std::string_view command_key, std::string_view command_name) {
  std::string k = kebab_name(command_name);
  std::string allow = "allow-" + k;
  std::string deny = "deny-" + k;
  m.permissions.emplace(allow, acl::Permission{allow, {std::string(command_key)}, {}});
  m.permissions.emplace(deny, acl::Permission{deny, {}, {std::string(command_key)}});
}

// Members are bare names such as "allow-listen" for permissions of the same namespace, or prefixed
// ones such as "core:event:default" for a set in another.
acl::PermissionSet default_set(std::vector<std::string> members) {
  return acl::PermissionSet{std::string(acl::default_set_name), "", std::move(members)};
}

}  // namespace

std::span<const DeclaredCommand> declared_commands() { return commands; }

// Callers that grant a permission must build its name through this function as well, or it will
// not match what add_pair stored.
std::string kebab_name(std::string_view command) {
  std::string out(command);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

acl::PermissionManifest permission_manifest() {
  acl::PermissionManifest manifest;

  acl::Manifest app;
  // Application commands are keyed by their bare name, without the "plugin:" form used for the
  // framework's. No default set is given, so capabilities have to list them one by one.
  for (const auto& c : commands) add_pair(app, c.name, c.name);
  manifest.emplace(std::string(acl::app_namespace), std::move(app));

  acl::Manifest core;
  // "core" has no permissions of its own. Its default set is a list of the other sets,
  // "core:app:default" to "core:window:default", so granting "core:default" brings in the defaults
  // of all nine.
  std::vector<std::string> core_members;
  for (auto ns : core_facilities) core_members.push_back(std::string(ns) + ":default");
  core.default_set = default_set(std::move(core_members));
  manifest.emplace("core", std::move(core));

  for (const auto& f : facilities()) {
    acl::Manifest m;
    std::vector<std::string> members;
    for (auto cmd : f.defaults) {
      add_pair(m, "plugin:" + std::string(f.facility) + "|" + std::string(cmd), cmd);
      // Only the commands in `defaults` become members of the set, which is what separates the two
      // loops.
      members.push_back("allow-" + kebab_name(cmd));
    }
    for (auto cmd : f.others) add_pair(m, "plugin:" + std::string(f.facility) + "|" + std::string(cmd), cmd);
    // An empty `defaults` still produces a set: "global-shortcut:default" exists but grants
    // nothing.
    if (f.has_default_set) m.default_set = default_set(std::move(members));
    manifest.emplace(std::string(f.ns), std::move(m));
  }
  return manifest;
}

// Grants for the program's own pages in the windows "main" and "overlay". The result must resolve
// against permission_manifest(), which access_data insists on.
acl::Capability local_windows_capability() {
  acl::Capability c;
  c.identifier = "local-windows";
  c.windows = {"main", "overlay"};
  c.local = true;
  // The table's flag is the only switch for application commands here: setting `local_windows` on
  // an entry is enough to grant it to both windows.
  for (const auto& cmd : commands)
    if (cmd.local_windows) c.permissions.push_back("allow-" + kebab_name(cmd.name));
  // "global-shortcut" is left out, so these windows get none of its commands.
  for (const char* set : {"core:default", "autostart:default", "deep-link:default", "updater:default"})
    c.permissions.emplace_back(set);
  // These four are outside the default set of "core:window" and would be refused if not named
  // here.
  for (const char* p : {"core:window:allow-hide", "core:window:allow-show", "core:window:allow-set-focus",
                        "core:window:allow-set-ignore-cursor-events"})
    c.permissions.emplace_back(p);
  return c;
}

// Turns an origin into an identifier made of ASCII letters, digits and "-", keeping the case of
// letters: "a.b:80" becomes "morvane-web-a-b-80".
std::string web_app_capability_identifier(std::string_view origin) {
  std::string id = "morvane-web-";
  for (char ch : origin) {
    // One "-" per character: the continuation bytes of a UTF-8 sequence add none of their own.
    if ((static_cast<unsigned char>(ch) & 0xC0) == 0x80) continue;
    // The explicit ranges do not depend on the locale. In "é" the lead byte 0xC3 fails all three
    // and gives the one "-", while the second byte has already been skipped.
    bool keep = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    id.push_back(keep ? ch : '-');
  }
  return id;
}

// Grants for the remote web app, bound both to the web view "morvane" and to pages under `origin`.
// The commands come from web_app_commands, not from the flags of the command table, so a new
// command has to be added there as well.
acl::Capability web_app_capability(std::string_view origin) {
  acl::Capability c;
  c.identifier = web_app_capability_identifier(origin);
  c.local = false;
  c.remote_urls = {std::string(origin) + "/*"};
  c.webviews = {"morvane"};
  for (auto cmd : web_app_commands) c.permissions.push_back("allow-" + kebab_name(cmd));
  // Listening is granted by single permissions because "core:event:default" would also allow emit
  // and emit_to.
  c.permissions.emplace_back("core:event:allow-listen");
  c.permissions.emplace_back("core:event:allow-unlisten");
  // Checks only the form of each name. A well-formed name that the manifest lacks passes here.
  for (const auto& p : c.permissions) {
    base::expect(acl::parse_permission_identifier(p).has_value(), "invalid permission identifier '" + p + "'");
  }
  return c;
}

// Only the local windows' capability is resolved here; the web app's depends on an origin that is
// not an input.
acl::AccessData access_data() {
  acl::AccessData data;
  data.manifest = permission_manifest();
  // The manifest has to be filled in first, because the capability's names are looked up in it;
  // the resolved grants go into the same object.
  auto st = acl::resolve_capability(data.manifest, local_windows_capability(), data.allows, data.denies);
  // Both inputs are constants of the build, so a failure means that the tables and the capability
  // disagree.
  base::expect(st.has_value(), "the local windows' capability must resolve");
  return data;
}

}  // namespace morvane::manifest
