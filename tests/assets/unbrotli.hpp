/*
 * Runs the whole input through a streaming Brotli decoder, gathering the output one 16 KiB buffer
 * at a time into a string.
 */
#pragma once
// Decodes a Brotli stream whole, for tests and benchmarks that look inside the embedded assets.

#include <brotli/decode.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::test {

inline std::optional<std::string> unbrotli(std::string_view in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t avail_in = in.size();
  BrotliDecoderResult r;
  do {
    std::uint8_t buf[16384];
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  // Input that ends too early leaves the loop with a needs-more-input result, and bytes after the
  // stream's end leave avail_in above zero; both count as failure.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace morvane::test
