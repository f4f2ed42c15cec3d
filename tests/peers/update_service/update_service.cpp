/*
 * Plays the server side of an update: it answers the check for one version, hosts packages and
 * makes signatures in minisign's format. UpdateService turns each answer into a scripted GET reply
 * on the underlying HTTP server and later filters that server's request log by path. A test
 * usually signs the bytes, serves them, builds the release JSON from the URL and signature, and
 * offers it.
 */
#include "peers/update_service/update_service.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/json.hpp"

namespace morvane::peers {

namespace {

constexpr std::string_view check_prefix = "/v1/update/stable/";
constexpr std::string_view package_prefix = "/packages/";

// Takes an explicit length because keys and signatures may contain zero bytes.
std::string raw(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string key_line(const framework::minisign::KeyId& id, const std::array<std::uint8_t, 32>& pk) {
  return framework::minisign::base64_encode("Ed" + raw(id.data(), id.size()) + raw(pk.data(), pk.size()));
}

}  // namespace

SigningKey::SigningKey() {
  // sodium_init() returns 1 when the library is already set up, so only a negative result is a
  // failure and several keys can be made in one process.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string SigningKey::public_key_file() const {
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", framework::minisign::key_id_text(key_id_),
                     key_line(key_id_, public_));
}

// Encodes the whole two-line file, so the key inside it is Base64 twice over.
std::string SigningKey::configured_key() const { return framework::minisign::base64_encode(public_key_file()); }

// Makes two signatures: one over the data or its 64-byte digest, and one over that signature
// followed by the trusted comment. The second ties the comment to the first, so changing either
// breaks verification.
std::string SigningKey::sign(std::string_view data, const Options& options) const {
  std::string message(data);
  if (options.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message = raw(digest.data(), digest.size());
  }
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  std::string global_message = raw(sig.data(), sig.size()) + options.trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_.data());
  std::string sig_line = framework::minisign::base64_encode(std::string(options.prehashed ? "ED" : "Ed") +
                                                            raw(key_id_.data(), key_id_.size()) +
                                                            raw(sig.data(), sig.size()));
  return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n", sig_line,
                     options.trusted_comment, framework::minisign::base64_encode(raw(global.data(), global.size())));
}

// With "0.3.2" the check path becomes "/v1/update/stable/windows/x86_64/0.3.2". It is scripted at
// once, so a check made before any offer gets 204.
UpdateService::UpdateService(std::string_view current_version)
    : check_path_(fmt::format("{}windows/x86_64/{}", check_prefix, current_version)) {
  no_update();
}

std::string UpdateService::endpoint() const {
  // This is plain concatenation, not fmt::format, so the double braces stay in the text as
  // placeholders for the client to fill in.
  return server_.base_url() + std::string(check_prefix) + "{{target}}/{{arch}}/{{current_version}}";
}

std::string UpdateService::serve_package(const std::string& name, std::string bytes) {
  Reply reply;
  reply.body = std::move(bytes);
  reply.content_type = "application/octet-stream";
  server_.script("GET", std::string(package_prefix) + name, std::move(reply));
  return server_.base_url() + std::string(package_prefix) + name;
}

void UpdateService::answer(Reply reply) {
  server_.script("GET", check_path_, std::move(reply));
}

void UpdateService::offer(std::string answer_json) {
  Reply reply;
  reply.body = std::move(answer_json);
  answer(std::move(reply));
}

void UpdateService::no_update() {
  Reply reply;
  reply.status = 204;
  answer(std::move(reply));
}

// `signature_file` is the full text that sign() returns; Base64 turns its four lines into one JSON
// string.
std::string UpdateService::release_json(std::string_view version, std::string_view url,
                                        std::string_view signature_file) {
  return json::Writer()
      .begin_object()
      .member("version", version)
      .member("notes", "Bug fixes.")
      .member("pubDate", "2026-12-20T10:00:00Z")
      .member("url", url)
      .member("signature", framework::minisign::base64_encode(signature_file))
      .end_object()
      .take();
}

// Matches on the prefix and not on `check_path_`, so checks for another version or target are
// listed too.
std::vector<RecordedRequest> UpdateService::checks() const {
  auto all = server_.requests();
  std::erase_if(all, [](const RecordedRequest& r) { return !r.path.starts_with(check_prefix); });
  return all;
}

std::vector<RecordedRequest> UpdateService::downloads() const {
  auto all = server_.requests();
  std::erase_if(all, [](const RecordedRequest& r) { return !r.path.starts_with(package_prefix); });
  return all;
}

}  // namespace morvane::peers
