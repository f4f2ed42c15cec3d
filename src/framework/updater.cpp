/*
 * Asks the configured endpoints for a newer version, then downloads the package of an accepted
 * offer, verifies its signature and starts it as an installer. build checks the configuration
 * once, so the later steps work with a parsed key and version. check turns a usable answer into an
 * Update, which the caller hands to download_and_install; store_and_check passes on a path only
 * after the stored file matched the key. Errors come back as results, and a download that fails
 * after its folder was made has that folder removed.
 */
#include "framework/updater.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "framework/semver.hpp"

namespace morvane::framework {

namespace {

// An update answer is a few hundred bytes; nothing near this is an answer.
constexpr std::uint64_t max_answer_bytes = 1024 * 1024;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. `from` must not be empty,
// because an empty text matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The member `key` of an answer object: nullptr when absent; a second occurrence is an error,
// since it would leave open which of the two the service meant.
base::Result<const json::Value*> member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : object.as_object()) {
    // Other names are passed over without an error, so an answer may carry extra fields.
    if (k != key) continue;
    if (found) return base::fail(json::duplicate_field(v, key));
    found = &v;
  }
  return found;
}

// The result has three layers: `v` fails on a duplicate, `*v` is null when the field is absent,
// and `**v` is the value itself. A JSON null counts as a wrong type here, not as absent.
base::Result<std::string> required_text(const json::Value& object, std::string_view key) {
  auto v = member(object, key);
  if (!v) return base::fail(std::move(v).error());
  if (!*v) return base::fail(json::missing_field(object, key));
  if (!(*v)->is_string()) return base::fail(json::invalid_type(**v, "a string"));
  if ((*v)->as_string().empty()) return base::fail(json::error_at(**v, fmt::format("empty field `{}`", key)));
  return (*v)->as_string();
}

// Absent and null both give an empty optional, while an empty string is kept as a text that is
// present.
base::Result<std::optional<std::string>> optional_text(const json::Value& object, std::string_view key) {
  auto v = member(object, key);
  if (!v) return base::fail(std::move(v).error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return base::fail(json::invalid_type(**v, "a string or null"));
  return std::optional<std::string>((*v)->as_string());
}

// A failed removal is dropped, because the callers are already returning the error that led here.
void remove_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

base::Status check_update_url(std::string_view url) {
  auto parsed = platform::parse_network_url(url, "http", "https");
  if (!parsed) return base::fail(std::move(parsed).error());
  // An address that carries credentials is refused rather than reached without them.
  if (auto full = base::Url::parse(url); full && full->has_userinfo()) {
    return base::fail("invalid URL: credentials in the address");
  }
  // Plain http passes only for a loopback host, so a local test server can serve updates while a
  // remote one needs https.
  if (!parsed->tls && !base::is_loopback_host(parsed->host)) {
    return base::fail("plain http is allowed only to this machine; use https");
  }
  return {};
}

base::Result<Updater> Updater::build(const UpdaterConfig& config, std::string current_version, Platform platform,
                                     UpdaterOptions options) {
  // The exit callback is not demanded here; download_and_install tests for it before use.
  if (!platform.net || !platform.shell) return base::fail("the updater needs the network and the shell");
  if (config.endpoints.empty()) return base::fail("no update endpoint is configured");
  for (const auto& endpoint : config.endpoints) {
    // The endpoint is a template: its placeholders are judged as the plain words they stand for.
    std::string sample = endpoint;
    // Only the braces go, so a path /{{target}}/{{arch}} is judged as /target/arch.
    replace_all(sample, "{{", "");
    replace_all(sample, "}}", "");
    if (auto ok = check_update_url(sample); !ok) {
      return base::fail(std::move(ok).error().context(fmt::format("invalid update endpoint {}", endpoint)));
    }
  }
  auto key = minisign::parse_configured_public_key(config.pubkey);
  if (!key) return base::fail(std::move(key).error().context("invalid update public key"));
  auto current = parse_semver(current_version);
  if (!current) return base::fail(std::move(current).error().context("invalid running version"));

  Updater u;
  u.endpoints_ = config.endpoints;
  u.key_ = *key;
  // The text is kept beside the parsed form: it fills the endpoint template and the messages,
  // while the parsed one is compared with offers.
  u.current_text_ = std::move(current_version);
  u.current_ = std::move(*current);
  u.platform_ = std::move(platform);
  u.options_ = std::move(options);
  return u;
}

// With target windows, arch x86_64 and running version 1.2.0, the path
// /{{target}}/{{arch}}/{{current_version}} becomes /windows/x86_64/1.2.0. A placeholder of another
// name stays in the address as written.
std::string Updater::endpoint_url(const std::string& endpoint) const {
  std::string url = endpoint;
  replace_all(url, "{{target}}", options_.target);
  replace_all(url, "{{arch}}", options_.arch);
  replace_all(url, "{{current_version}}", current_text_);
  return url;
}

// Builds an Update only from an answer that passes as a whole: version, url and signature must be
// non-empty strings, while notes and pubDate may be missing. The fields are moved out at the end,
// because the checks before still read them.
base::Result<Update> Updater::read_answer(const std::string& body) const {
  auto doc = json::parse(body);
  if (!doc) return base::fail(std::move(doc).error());
  if (!doc->is_object()) return base::fail(json::invalid_type(*doc, "an update object"));
  Update u;
  u.current_version = current_text_;
  auto version = required_text(*doc, "version");
  if (!version) return base::fail(std::move(version).error());
  auto url = required_text(*doc, "url");
  if (!url) return base::fail(std::move(url).error());
  auto signature = required_text(*doc, "signature");
  if (!signature) return base::fail(std::move(signature).error());
  auto notes = optional_text(*doc, "notes");
  if (!notes) return base::fail(std::move(notes).error());
  auto date = optional_text(*doc, "pubDate");
  if (!date) return base::fail(std::move(date).error());

  auto semver = parse_semver(*version);
  if (!semver) return base::fail(std::move(semver).error());
  if (auto ok = check_update_url(*url); !ok) {
    return base::fail(std::move(ok).error().context(fmt::format("package URL {}", *url)));
  }
  // Decoded already here, so a signature that is not base64 refuses the offer before any package
  // is downloaded.
  auto decoded = minisign::base64_decode(*signature);
  if (!decoded) return base::fail(std::move(decoded).error().context("signature"));

  u.version = std::move(*version);
  u.semver = std::move(*semver);
  u.download_url = std::move(*url);
  u.signature = std::move(*decoded);
  u.notes = std::move(*notes);
  u.date = std::move(*date);
  return u;
}

// Tries the endpoints in order. A failed request or an unexpected status moves on to the next, but
// status 204 ends the search with no update, and a 200 ends it with an offer or an error, even if
// other endpoints remain. The coroutine reads members after it resumes, so the Updater must
// outlive the task.
Task<base::Result<std::optional<Update>>> Updater::check() const {
  base::Error last;
  for (const auto& endpoint : endpoints_) {
    platform::HttpRequest request;
    request.url = endpoint_url(endpoint);
    request.headers = {{"Accept", "application/json"}};
    request.timeout = options_.check_timeout;
    request.max_body_bytes = max_answer_bytes;
    auto response = co_await platform_.net->request(request);
    if (!response) {
      last = std::move(response).error().context(fmt::format("requesting {}", request.url));
      continue;
    }
    if (response->status == 204) co_return std::optional<Update>();
    if (response->status != 200) {
      last = base::Error(fmt::format("the update service answered {} with status {}", request.url, response->status));
      continue;
    }
    auto update = read_answer(response->body);
    if (!update) co_return base::fail(std::move(update).error().context("invalid update answer"));
    // The offer must be strictly newer. With 1.4.0 running, 1.4.0 and 1.3.9 are refused as errors
    // and 1.4.1 goes through.
    if (compare_precedence(update->semver, current_) <= 0) {
      co_return base::failf("the offered version {} is not newer than the running version {}", update->version,
                            current_text_);
    }
    co_return std::optional<Update>(std::move(*update));
  }
  // build refuses an empty endpoint list and each `continue` sets `last`, so this holds the error
  // of the endpoint tried last.
  co_return base::fail(std::move(last));
}

base::Result<std::filesystem::path> Updater::store_and_check(const Update& update, const std::string& package) const {
  // A folder of our own, new for this download, so that nothing placed there beforehand is
  // what gets started.
  auto folder = platform_.shell->temp_dir() / fmt::format("morvane-update-{}", base::uuid_v4());
  std::error_code ec;
  if (!std::filesystem::create_directory(folder, ec)) {
    // create_directory returns false without an error code when the folder already exists. That
    // case is given a code of its own, so that the name is refused and the message has a cause.
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return base::fail(base::Error::from_code(ec).context(fmt::format("creating {}", fs::display(folder))));
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  // The version is a checked semantic version: letters, digits, '.', '-' and '+' only.
  auto file = folder / fmt::format("morvane-{}-setup.exe", to_string(update.semver));
  if (auto written = fs::replace_file(file, package); !written) {
    remove_folder(folder);
    return base::fail(std::move(written).error().context("writing the package"));
  }
  // What is checked is what was stored: the file as it is now on disk.
  auto stored = fs::read_file(file);
  if (!stored) {
    remove_folder(folder);
    return base::fail(std::move(stored).error().context("reading the package back"));
  }
  // On a mismatch the folder goes along with the file, and the caller gets an error instead of a
  // path to start.
  if (auto ok = minisign::verify(key_, update.signature, *stored); !ok) {
    remove_folder(folder);
    return base::fail(std::move(ok).error().context("verifying the package"));
  }
  return file;
}

// `update` is held by reference across the download, so the caller must keep it, and the Updater,
// alive until the task is done.
Task<base::Result<InstallOutcome>> Updater::download_and_install(const Update& update) const {
  // Checked again although read_answer did so, because the Update comes in from the caller.
  if (auto ok = check_update_url(update.download_url); !ok) {
    co_return base::fail(std::move(ok).error().context(fmt::format("package URL {}", update.download_url)));
  }
  platform::HttpRequest request;
  request.url = update.download_url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.timeout = options_.download_timeout;
  request.max_body_bytes = options_.max_package_bytes;
  auto response = co_await platform_.net->request(request);
  if (!response) co_return base::fail(std::move(response).error().context("downloading the package"));
  if (response->status != 200) {
    co_return base::failf("downloading the package: the server answered with status {}", response->status);
  }
  auto file = store_and_check(update, response->body);
  if (!file) co_return base::fail(std::move(file).error());
  if (auto started = platform_.shell->start_process(fs::display(*file), {}); !started) {
    // Only a failed start removes the folder. After a successful one it stays, since the installer
    // runs from the file in it.
    remove_folder(file->parent_path());
    co_return base::fail(std::move(started).error().context("starting the installer"));
  }
  // The callback may return, so the outcome is still handed back after it. Without it, `installed`
  // means that the installer was started; nothing here waits for it to finish.
  if (options_.exit_after_install && platform_.exit) {
    platform_.exit(0);
    co_return InstallOutcome::exiting;
  }
  co_return InstallOutcome::installed;
}

}  // namespace morvane::framework
