#pragma once
// Serving the embedded front-end: a request path of the local origin answered from the asset
// table, decompressed on the fly. Every window host serves through this.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/context.hpp"

namespace morvane::framework {

struct AssetResponse {
  int status = 200;  // 200, or 404 for a path the table does not hold
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `path` is the URL's path (a query or fragment is ignored); "/" is "/index.html". The
// content-security policy, when the configuration sets one, carries the table's script hashes.
AssetResponse serve_asset(const AssetTable& assets, const std::optional<std::string>& csp, std::string_view path);

// The MIME type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);

// The absolute URL of a window's or web view's page: a path of the embedded front-end becomes a
// URL of the local origin; an absolute URL stays as it is.
std::string page_url(std::string_view url);

// Decompresses Brotli bytes; an error for corrupt input.
std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace morvane::framework
