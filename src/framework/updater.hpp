#pragma once
// The self-update facility. Built from the application's updater configuration (endpoints with
// the {{target}}, {{arch}} and {{current_version}} placeholders, the Base64 minisign public key),
// it asks the update service for a newer release and installs one.
//
// The service: GET on an endpoint (placeholders filled in) with "Accept: application/json"
// answers 204 when there is no update, or 200 with
//   {"version": "0.4.0", "notes": "...", "pubDate": "2026-12-01T10:00:00Z",
//    "url": "https://.../morvane-0.4.0-setup.exe", "signature": "<Base64 of the .minisig file>"}
// where version, url and signature are required and notes and pubDate may be absent or null.
// The package is fetched with "Accept: application/octet-stream" up to a size limit, written to a
// fresh file in a folder of its own under the temporary folder, read back and checked against the
// public key, and only then started as the installer; a package that fails is deleted.
// Endpoints and package URLs must be https; plain http is accepted only for loopback hosts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "framework/context.hpp"
#include "framework/minisign.hpp"
#include "platform/net.hpp"
#include "platform/shell.hpp"

namespace morvane::framework {

struct UpdaterOptions {
  std::string target = "windows";
  std::string arch = "x86_64";
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{15 * 60'000};
  std::uint64_t max_package_bytes = 100ull * 1024 * 1024;
  // The installer replaces the running program, so by default the process ends (exit code 0)
  // once the installer has started. Off, the install returns and the process keeps running.
  bool exit_after_install = true;
};

// What the update service offered.
struct Update {
  std::string version;  // as the service wrote it
  SemVer semver;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string download_url;
  std::string signature;  // the signature file, decoded from the answer's Base64
};

enum class InstallOutcome : std::uint8_t {
  installed,  // the installer started; the process keeps running
  exiting,    // the installer started and the process was asked to end
};

class Updater {
 public:
  struct Platform {
    std::shared_ptr<platform::Network> net;
    std::shared_ptr<platform::Shell> shell;
    std::function<void(int)> exit;  // ends the process with a code (exit_after_install)
  };

  // Fails for a configuration it cannot work with: no endpoint, an endpoint that is not https
  // (or http to a loopback host), a public key that is not a minisign key, or a running version
  // that is not a semantic version.
  static base::Result<Updater> build(const UpdaterConfig& config, std::string current_version, Platform platform,
                                     UpdaterOptions options = {});

  // Asks each endpoint in turn until one answers; nullopt for "no update". An answer that is not
  // the format above, offers a version not newer than the running one, or a package URL that
  // may not be fetched, is an error.
  Task<base::Result<std::optional<Update>>> check() const;

  // Downloads, checks and starts the installer of `update`.
  Task<base::Result<InstallOutcome>> download_and_install(const Update& update) const;

  // The endpoint with its placeholders filled in.
  std::string endpoint_url(const std::string& endpoint) const;

 private:
  Updater() = default;
  base::Result<Update> read_answer(const std::string& body) const;
  base::Result<std::filesystem::path> store_and_check(const Update& update, const std::string& package) const;

  std::vector<std::string> endpoints_;
  minisign::PublicKey key_;
  std::string current_text_;
  SemVer current_;
  Platform platform_;
  UpdaterOptions options_;
};

// Whether `url` is one the updater may fetch: https, or http to a loopback host.
base::Status check_update_url(std::string_view url);

}  // namespace morvane::framework
