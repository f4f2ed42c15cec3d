#pragma once
// The application's built-in configuration: identity, the overlay window, deep-link scheme,
// self-update endpoint and key, package details and the default window icon, assembled into the
// context the framework is built from. Every value is a constant of the build.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "framework/context.hpp"

namespace morvane::manifest {

using BuiltInConfig = framework::AppConfig;
using PackageDetails = framework::PackageInfo;

inline constexpr std::string_view product_name = "Morvane";
inline constexpr std::string_view version = "0.3.2";
inline constexpr std::string_view identifier = "ai.morvane.deradez";
inline constexpr std::string_view deep_link_scheme = "morvane-dictate";
inline constexpr double overlay_width = 360;
inline constexpr double overlay_height = 64;

framework::WindowDefinition overlay_window_definition();
BuiltInConfig built_in_config();
PackageDetails package_details();

// Decodes a PNG into 8-bit RGBA whatever its colour type and depth.
base::Result<framework::Image> decode_png_rgba(std::span<const std::uint8_t> png);
// The built-in 32 x 32 icon, decoded.
framework::Image default_window_icon();

// The content-security policy of the local pages: their own origin only, scripts by origin and
// by the build's hashes, no plugins. The logo is a data: image inside the bundle.
std::string local_pages_csp(const std::vector<std::string>& script_hashes);

// The context the application is built from. The assets are the caller's (the embedded
// front-end); the permission manifest comes with the local windows' grants resolved.
framework::Context build_app_context(framework::AssetTable assets);

}  // namespace morvane::manifest
