#pragma once
// A property a fuzz target holds; a broken one aborts so the fuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace morvane::fuzz {

inline void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace morvane::fuzz
