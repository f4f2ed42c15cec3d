#pragma once
// The synchronisation client of the controller: where the sync caches live, the account
// service's base URL and an HTTP client of its own with a short time-out. The synchronisation
// operations themselves work on it.

#include <chrono>
#include <filesystem>
#include <string>

#include "auth/auth.hpp"

namespace morvane::core {

inline constexpr std::chrono::milliseconds sync_request_timeout{3'000};

struct SyncClient {
  std::filesystem::path config_dir;
  std::string base_url;
  auth::HttpClient client;
};

}  // namespace morvane::core
