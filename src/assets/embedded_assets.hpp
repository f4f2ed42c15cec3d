#pragma once
// The front-end as the build embedded it: the page, its script bundle and style sheet and the
// framework's page modules, each Brotli-compressed under its request path, and the SHA-256
// source expression of every script.

#include "framework/context.hpp"

namespace morvane::assets {

framework::AssetTable embedded_assets();

}  // namespace morvane::assets
