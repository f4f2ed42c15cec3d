#pragma once
// What an application is built from: its built-in configuration, the windows defined ahead of
// time, the default window icon, the package details, and the inputs that later layers fill
// (embedded assets, permission manifest). Produced once before the application exists and only
// read afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/acl.hpp"

namespace morvane::framework {

// A window defined ahead of time or built at run time. Sizes and positions in logical pixels.
struct WindowDefinition {
  std::string label;
  std::string url;  // a page of the embedded front-end ("index.html") or an absolute URL
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool create_at_start = true;
  bool visible = true;
  bool focus = true;      // takes the keyboard focus when created or shown
  bool focusable = true;  // can receive the keyboard focus at all
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool center = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool incognito = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // one-line Base64 of a minisign public-key file
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  std::optional<std::string> csp;  // content-security policy; none when unset
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
};

// An RGBA image, 8 bits per channel, alpha not premultiplied, rows from the top.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: no pre-release part
  std::string build;  // empty: no build metadata
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One embedded front-end file: its request path and its Brotli-compressed bytes.
struct Asset {
  std::string path;
  std::string brotli;
};
struct AssetTable {
  std::vector<Asset> files;
  std::vector<std::string> script_hashes;  // "'sha256-…'"
};

// The origin under which the framework serves the embedded front-end. Only documents of this
// origin count as local pages for the permission layer.
inline constexpr const char* local_origin = "https://morvane.localhost";

struct Context {
  AppConfig config;
  AssetTable assets;
  Image default_icon;
  PackageInfo package;
  // The permission manifest and the grants resolved for the local windows.
  acl::AccessData access;
};

}  // namespace morvane::framework
