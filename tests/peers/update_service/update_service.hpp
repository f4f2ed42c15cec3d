#pragma once
// An update service on 127.0.0.1 for tests and the dev stack: it answers the update check of
// the "windows" / "x86_64" release line at one running version with a scripted release (or "no
// update"; any other path gets 404), serves
// packages, and signs them with a minisign key it makes at start. The HTTP side is the account
// service peer's server with routes of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/minisign.hpp"
#include "peers/account_service/account_service.hpp"

namespace morvane::peers {

// A minisign key pair made with libsodium, and signatures in minisign's file format.
class SigningKey {
 public:
  SigningKey();
  const framework::minisign::KeyId& key_id() const { return key_id_; }
  // The public-key file (comment line and key line) and its one-line configured form.
  std::string public_key_file() const;
  std::string configured_key() const;

  struct Options {
    bool prehashed = true;  // "ED" (BLAKE2b-512 of the data); false: legacy "Ed"
    std::string trusted_comment = "timestamp:1766793600\tfile:package";
  };
  // The four-line signature file for `data`.
  std::string sign(std::string_view data, const Options& options) const;
  std::string sign(std::string_view data) const { return sign(data, Options{}); }

 private:
  framework::minisign::KeyId key_id_{};
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
};

class UpdateService {
 public:
  explicit UpdateService(std::string_view current_version = "0.3.2");

  // "http://127.0.0.1:<port>/v1/update/stable/{{target}}/{{arch}}/{{current_version}}".
  std::string endpoint() const;
  std::string base_url() const { return server_.base_url(); }
  const SigningKey& key() const { return key_; }

  // Serves `bytes` at "/packages/<name>" and answers its URL. server().cut_short() makes its
  // download end early.
  std::string serve_package(const std::string& name, std::string bytes);

  // The update check answers 200 with this JSON body (see release_json), or 204, or anything.
  void offer(std::string answer_json);
  void no_update();
  void answer(Reply reply);

  // A release answer: version, notes, pubDate, url and the Base64 of `signature_file`.
  static std::string release_json(std::string_view version, std::string_view url, std::string_view signature_file);

  // The update-check requests that arrived (path "/v1/update/stable/..."), and package requests.
  std::vector<RecordedRequest> checks() const;
  std::vector<RecordedRequest> downloads() const;

  AccountService& server() { return server_; }

 private:
  AccountService server_;
  SigningKey key_;
  std::string check_path_;
};

}  // namespace morvane::peers
