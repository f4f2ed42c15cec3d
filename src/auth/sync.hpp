#pragma once
// The synchronised lists: the settings document, the snippets and the word list, each a
// versioned document kept in a cache file of the configuration folder and on the account service
// under "/v1/sync/<kind>". The caches are what a dictation reads at its start, so a reader never
// waits for the network and a damaged file simply reads as an empty list.
//
// Readers and requests fail silently; only a failed cache write warns. Every cache write replaces
// the file whole, so an overlapping reader sees the old or the new document, never a part.
//
// Which copy wins: the higher version. Every local change raises the version by one; a conflict
// (409) hands back the service's copy, which then replaces the local one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.hpp"
#include "base/async_mutex.hpp"
#include "base/clock.hpp"

namespace morvane::auth {

inline constexpr std::string_view sync_log_target = "morvane_deradez_desktop::auth::sync";
inline constexpr std::chrono::milliseconds sync_request_timeout{3'000};

inline constexpr std::string_view settings_kind = "settings";
inline constexpr std::string_view snippets_kind = "snippets";
inline constexpr std::string_view wordlist_kind = "wordlist";

struct Snippet {
  std::string trigger;
  std::string expansion;
  std::string label;
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

struct WordlistEntry {
  std::string term;
  double weight = 1.0;
  friend bool operator==(const WordlistEntry&, const WordlistEntry&) = default;
};

template <class T>
struct Versioned {
  std::uint64_t version = 0;
  std::vector<T> items;
  friend bool operator==(const Versioned&, const Versioned&) = default;
};

// One lock per list kind. Every operation that reads a list, decides and writes it back holds
// its kind's lock from the read to the last write, so two changes made close together never
// build the same version and an older decision never overwrites a newer one. The dictation's
// cache reads take no lock.
class SyncLocks {
 public:
  base::AsyncMutex& of(std::string_view kind);

 private:
  base::AsyncMutex settings_;
  base::AsyncMutex snippets_;
  base::AsyncMutex wordlist_;
  base::AsyncMutex other_;
};

// The synchronisation client of the controller: its own copy of the configuration folder, the
// account service's base URL and an HTTP client with a 3-second total time-out.
struct SyncClient {
  std::filesystem::path config_dir;
  std::string base_url;
  HttpClient client;
  std::shared_ptr<SyncLocks> locks = std::make_shared<SyncLocks>();
};

// A client whose time-out runs on `clock` (null: the network's own timer alone).
SyncClient make_sync_client(std::filesystem::path config_dir, std::string base_url,
                            std::shared_ptr<platform::Network> net, std::shared_ptr<base::Clock> clock,
                            std::chrono::milliseconds timeout = sync_request_timeout);

// --- documents ---------------------------------------------------------------------------

// The cache file of a kind: "<kind>.json", except "settings-sync.json" for the settings.
std::filesystem::path store_file_name(const std::filesystem::path& config_dir, std::string_view kind);

// The read form, shared by cache files and answers: {"version": n, "data"|"items": [...]} or
// [n, [...]]. Unreadable text is an error (the caller decides what that means).
base::Result<Versioned<Snippet>> parse_versioned_snippets(std::string_view text);
base::Result<Versioned<WordlistEntry>> parse_versioned_wordlist(std::string_view text);
base::Result<Versioned<json::Value>> parse_versioned_settings(std::string_view text);

// The written form: {"version": n, "data": [...]}, pretty (cache files) or compact (bodies).
std::string versioned_to_json(const Versioned<Snippet>& doc, bool pretty);
std::string versioned_to_json(const Versioned<WordlistEntry>& doc, bool pretty);
std::string versioned_to_json(const Versioned<json::Value>& doc, bool pretty);

// A list of elements on its own (the command arguments and answers): a JSON array of records.
base::Result<std::vector<Snippet>> snippets_from_value(const json::Value& value);
base::Result<std::vector<WordlistEntry>> wordlist_from_value(const json::Value& value);
json::Value snippets_to_value(const std::vector<Snippet>& items);
json::Value wordlist_to_value(const std::vector<WordlistEntry>& items);

// --- cache files -------------------------------------------------------------------------

// Version 0 and no items when the file is missing, unreadable, not UTF-8 or not a document;
// nothing is logged and the file is never touched.
Versioned<Snippet> load_versioned_snippets(const std::filesystem::path& config_dir, std::string_view kind);
Versioned<WordlistEntry> load_versioned_wordlist(const std::filesystem::path& config_dir, std::string_view kind);
Versioned<json::Value> read_settings_cache(const std::filesystem::path& config_dir, std::string_view kind);

// Creates the folder, then replaces the file whole. A failure warns ("failed writing {kind}
// cache: ...") and leaves the previous file as it was; the caller is not told.
void write_snippets_cache(const std::filesystem::path& config_dir, std::string_view kind,
                          const Versioned<Snippet>& doc);
void write_wordlist_cache(const std::filesystem::path& config_dir, std::string_view kind,
                          const Versioned<WordlistEntry>& doc);
void write_settings_cache(const std::filesystem::path& config_dir, std::string_view kind,
                          const Versioned<json::Value>& doc);

// --- requests ----------------------------------------------------------------------------

// GET <base>/v1/sync/<kind>: the document of a 2xx answer whose body reads; nullopt otherwise.
Task<std::optional<Versioned<Snippet>>> fetch_sync_snippets(const SyncClient& sync, std::string_view kind,
                                                           std::string_view token);
Task<std::optional<Versioned<WordlistEntry>>> fetch_sync_wordlist(const SyncClient& sync, std::string_view kind,
                                                                 std::string_view token);
Task<std::optional<Versioned<json::Value>>> fetch_sync_settings(const SyncClient& sync, std::string_view kind,
                                                               std::string_view token);

// PUT <base>/v1/sync/<kind> with the compact document. A 409 whose body reads is the service's
// copy: it is written to the cache and returned. Anything else returns the document given.
Task<Versioned<Snippet>> put_sync_snippets(const SyncClient& sync, std::string_view kind, std::string_view token,
                                           Versioned<Snippet> doc);
Task<Versioned<WordlistEntry>> put_sync_wordlist(const SyncClient& sync, std::string_view kind,
                                                 std::string_view token, Versioned<WordlistEntry> doc);
Task<Versioned<json::Value>> put_sync_settings(const SyncClient& sync, std::string_view kind, std::string_view token,
                                               Versioned<json::Value> doc);

// --- the list operations behind the snippet and word-list commands -------------------------

// The current list of a kind: the cache, or the service's copy when that wins (service_copy_wins;
// it then replaces the cache). Never fails; with no token, no request is made. For Snippet and
// WordlistEntry; get_snippets and get_wordlist name the kind.
template <class T>
Task<std::vector<T>> get_synced_list(const AuthState& auth, const SyncClient& sync, std::string_view kind);
// Stores the given list under the next version (cache first, then the upload when signed in)
// and returns the list in force afterwards: the service's copy after a conflict, else the list
// given. Never fails.
template <class T>
Task<std::vector<T>> put_synced_list(const AuthState& auth, const SyncClient& sync, std::string_view kind,
                                     std::vector<T> items);

Task<std::vector<Snippet>> get_snippets(const AuthState& auth, const SyncClient& sync);
Task<std::vector<WordlistEntry>> get_wordlist(const AuthState& auth, const SyncClient& sync);
Task<std::vector<Snippet>> put_snippets(const AuthState& auth, const SyncClient& sync, std::vector<Snippet> items);
Task<std::vector<WordlistEntry>> put_wordlist(const AuthState& auth, const SyncClient& sync,
                                              std::vector<WordlistEntry> items);

// Brings both caches and the service in line, the snippets first: a newer service copy replaces
// the cache, a newer local copy with items is uploaded, equal versions are left alone unless
// their contents differ (then the service's copy is taken). Without a token, nothing happens.
Task<void> sync_lists(std::optional<std::string> token, const SyncClient& sync);

// Whether the service's copy replaces the local one: it is newer, or it has the same version with
// other contents (settings elements compared as object values).
bool service_copy_wins(const Versioned<Snippet>& service, const Versioned<Snippet>& local);
bool service_copy_wins(const Versioned<WordlistEntry>& service, const Versioned<WordlistEntry>& local);
bool service_copy_wins(const Versioned<json::Value>& service, const Versioned<json::Value>& local);

// The next version after `version`; the largest version stays the largest.
std::uint64_t next_version(std::uint64_t version);

// --- session check -----------------------------------------------------------------------

inline constexpr std::chrono::seconds session_check_interval{300};

// GET <base>/v1/session/check with the token: true when the service says the session is over
// (401, or a top-level {"active": false}); a failed or unreadable check counts as active.
Task<bool> session_revoked(const AuthState& auth, std::string_view token);

// What the session check loop works with. `pull_settings` runs once before the first list
// synchronisation; `keep_alive` holds whatever owns the references for the loop's whole life.
struct SessionCheckContext {
  AuthState& auth;
  const SyncClient& sync;
  base::Clock& clock;
  EmitFn emit;
  std::function<Task<void>()> pull_settings;
  std::shared_ptr<void> keep_alive;
};

// The settings pull, the first list synchronisation, then every 300 seconds (counted from the
// end of the previous pass) a session check: a revoked session is signed out (tokens cleared,
// "auth://status" sent); otherwise the lists are synchronised again. Never returns.
Task<void> session_check_loop(SessionCheckContext ctx);

}  // namespace morvane::auth
