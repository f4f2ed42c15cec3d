/*
 * Answers requests for the application's embedded pages out of a table of Brotli-compressed files.
 * serve_asset looks up the requested path, unpacks the match in memory, labels it by its extension
 * and, given a policy, attaches it extended with the table's script hashes. page_url works apart
 * from that lookup, turning a configured page address into a full URL. No state is kept between
 * calls, so each request decompresses its file again.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <array>

namespace morvane::framework {

std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::size_t avail_in = compressed.size();
  auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole input is handed over up front, so a request for more input means truncated data; it
  // ends the loop and yields nullopt, as a decoding error does.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused, so only the bytes written in this round are
    // appended.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string_view mime_type(std::string_view path) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr std::array<Entry, 14> table{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".wav", "audio/wav"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  // Only the last segment is searched for a dot: "/v1.2/readme" has no extension and gets the
  // fallback type. The match is case-sensitive.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot);
    for (auto& e : table)
      if (e.ext == ext) return e.mime;
  }
  return "application/octet-stream";
}

std::string page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos || url.starts_with("about:") || url.starts_with("data:")) {
    return std::string(url);
  }
  // A relative "index.html" and a rooted "/index.html" give the same URL.
  std::string out = local_origin;
  if (!url.starts_with('/')) out += '/';
  out += url;
  return out;
}

namespace {
// The policy with the table's script hashes in its script-src; a policy that names them already
// stays as it is.
std::string with_hashes(const std::string& csp, const std::vector<std::string>& hashes) {
  std::string joined;
  for (auto& h : hashes)
    if (csp.find(h) == std::string::npos) joined += " " + h;
  if (joined.empty()) return csp;
  auto at = csp.find("script-src");
  if (at == std::string::npos) return csp + (csp.empty() ? "" : "; ") + "script-src 'self'" + joined;
  auto end = csp.find(';', at);
  if (end == std::string::npos) end = csp.size();
  // Each hash in joined carries its own leading space, so it goes right before the semicolon:
  // "script-src 'self'; img-src *" becomes "script-src 'self' HASH; img-src *".
  return csp.substr(0, end) + joined + csp.substr(end);
}
}  // namespace

AssetResponse serve_asset(const AssetTable& assets, const std::optional<std::string>& csp, std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  // Runs after the query and fragment are cut, so "/?v=1" also reaches the index page.
  std::string wanted = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
  AssetResponse r;
  for (const auto& f : assets.files) {
    if (f.path != wanted) continue;
    auto body = brotli_decompress(f.brotli);
    if (!body) {
      r.status = 500;
      r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      r.body = "corrupt embedded asset";
      return r;
    }
    // The status keeps AssetResponse's default here; only the failure paths set it.
    r.body = std::move(*body);
    r.headers.emplace_back("Content-Type", std::string(mime_type(wanted)));
    if (csp) r.headers.emplace_back("Content-Security-Policy", with_hashes(*csp, assets.script_hashes));
    return r;
  }
  r.status = 404;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = "not found";
  return r;
}

}  // namespace morvane::framework
