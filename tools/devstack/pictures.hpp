#pragma once
// Pictures of the program's own pages as the Chromium host shows them: the overlay pill in each
// of its states and the main window's loading card. The embedded front-end runs from the asset
// table with the program's configuration; the pill is driven by the events the desktop sends it.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace morvane::devstack {

struct Picture {
  std::string name;  // "pill-listening", "loading-card", ...
  std::filesystem::path file;
};

// Writes one PNG per state into `folder` (made when missing) and answers them in order; fails
// when no browser can be started or a page does not reach its state.
base::Result<std::vector<Picture>> take_front_end_pictures(const std::filesystem::path& folder);

}  // namespace morvane::devstack
