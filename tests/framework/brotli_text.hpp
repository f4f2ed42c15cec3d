#pragma once
// Brotli-compresses a text, as the build does for the embedded front-end: for asset tables that
// tests make of their own.

#include <brotli/encode.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::testing {

inline std::string brotli_text(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
    throw std::runtime_error("brotli compression failed");
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

}  // namespace morvane::testing
