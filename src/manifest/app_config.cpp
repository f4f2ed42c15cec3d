/*
 * Assembles the framework's context from build constants and the caller's assets.
 * build_app_context starts from the built-in configuration, gives it a content policy made from
 * the assets' script hashes, then adds the icon, package details and resolved command rights.
 */
#include "manifest/app_config.hpp"

#include <string>

#include "base/panic.hpp"
#include "manifest/permissions.hpp"

namespace morvane::manifest {

namespace detail {
extern const std::uint8_t window_icon_png[];
extern const std::size_t window_icon_png_size;
}  // namespace detail

// Created at start but hidden, and not focusable, so that showing it leaves the keyboard focus
// with the application receiving text.
framework::WindowDefinition overlay_window_definition() {
  framework::WindowDefinition w;
  w.label = "overlay";
  w.url = "index.html";
  w.title = "Morvane Overlay";
  w.width = overlay_width;
  w.height = overlay_height;
  w.create_at_start = true;
  w.visible = false;
  w.focus = false;
  w.focusable = false;
  w.transparent = true;
  w.decorations = false;
  w.shadow = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = false;
  return w;
}

BuiltInConfig built_in_config() {
  BuiltInConfig c;
  c.product_name = std::string(product_name);
  c.version = std::string(version);
  c.identifier = std::string(identifier);
  c.windows = {overlay_window_definition()};
  // Unset because the policy depends on the script hashes; build_app_context fills it in.
  c.csp = std::nullopt;
  c.deep_link_schemes = {std::string(deep_link_scheme)};
  c.updater.endpoints = {MORVANE_UPDATER_ENDPOINT};
  c.updater.pubkey = MORVANE_UPDATER_PUBKEY;
  return c;
}

PackageDetails package_details() {
  PackageDetails p;
  p.name = std::string(product_name);
  // Written separately from the `version` constant, so both must change together.
  p.version = framework::SemVer{0, 3, 2, {}, {}};
  p.authors = "";
  p.description = "Morvane \u2014 the Morvane web app with system-wide medical dictation and journal transfer";
  p.package_name = "morvane-dictate-desktop";
  return p;
}

framework::Image default_window_icon() {
  auto icon = decode_png_rgba({detail::window_icon_png, detail::window_icon_png_size});
  base::expect(icon.has_value(), "embedded window icon must be a valid PNG");
  base::expect(icon->width == 32 && icon->height == 32, "embedded window icon must be 32x32");
  return std::move(*icon);
}

// Hashes are inserted as given and must already carry their single quotes: 'sha256-x' yields
// "script-src 'self' 'sha256-x'; object-src 'none'" and so on.
std::string local_pages_csp(const std::vector<std::string>& script_hashes) {
  std::string csp = "default-src 'self'; script-src 'self'";
  for (const auto& hash : script_hashes) csp += " " + hash;
  csp += "; object-src 'none'; img-src 'self' data:";
  return csp;
}

framework::Context build_app_context(framework::AssetTable assets) {
  framework::Context ctx;
  ctx.config = built_in_config();
  // The local pages hold the widest command rights, so they run under a strict policy built
  // from the hashes of the scripts the build embedded.
  ctx.config.csp = local_pages_csp(assets.script_hashes);
  // The move must follow the policy line, which still reads the hashes from `assets`.
  ctx.assets = std::move(assets);
  ctx.default_icon = default_window_icon();
  ctx.package = package_details();
  ctx.access = access_data();
  return ctx;
}

}  // namespace morvane::manifest
