#pragma once
// The width and height a PNG's header gives; 0 x 0 for bytes that are not a PNG.

#include <string>
#include <utility>

namespace morvane::testing {

inline std::pair<unsigned, unsigned> png_size(const std::string& png) {
  if (png.size() < 24 || !png.starts_with("\x89PNG\r\n\x1a\n")) return {0, 0};
  auto be = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

}  // namespace morvane::testing
