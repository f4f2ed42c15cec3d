// The synchronised lists: their one JSON form, the cache files, the fetch and the upload, the
// list operations and the list synchronisation.

#include "auth/sync.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"

namespace morvane::auth {

// Gives one lock per list, so work on the snippets does not wait for the word list. All unknown
// kinds share a single lock. The mutex belongs to this object, which must outlive every guard
// taken from it.
base::AsyncMutex& SyncLocks::of(std::string_view kind) {
  if (kind == settings_kind) return settings_;
  if (kind == snippets_kind) return snippets_;
  if (kind == wordlist_kind) return wordlist_;
  return other_;
}

// The locks are not passed in; they come from the default in SyncClient. The timeout and the clock
// go to the HttpClient, which applies them to each request.
SyncClient make_sync_client(std::filesystem::path config_dir, std::string base_url,
                            std::shared_ptr<platform::Network> net, std::shared_ptr<base::Clock> clock,
                            std::chrono::milliseconds timeout) {
  return SyncClient{std::move(config_dir), std::move(base_url), HttpClient(std::move(net), timeout, std::move(clock))};
}

// Every local change takes its version from here: 41 gives 42, while the largest value stays where
// it is.
std::uint64_t next_version(std::uint64_t version) {
  // Wrapping to 0 would make the newest local change lose against every other copy.
  return version == std::numeric_limits<std::uint64_t>::max() ? version : version + 1;
}

namespace {

// --- elements ----------------------------------------------------------------------------

base::Status expect_string(const json::Value& v) {
  if (!v.is_string()) return base::fail(json::invalid_type(v, "a string"));
  return {};
}

base::Status expect_weight(const json::Value& v) {
  if (!v.is_number()) return base::fail(json::invalid_type(v, "f64"));
  // A weight must survive being written back: a non-finite number has no JSON form.
  if (!std::isfinite(v.to_f64())) return base::fail(json::error_at(v, "weight out of range"));
  return {};
}

// The members of an element object: each known key at most once, unknown keys skipped. `bind`
// answers whether it knows the key, or the key's error.
template <class Bind>
base::Status read_members(const json::Value& v, std::initializer_list<std::string_view> required, Bind bind) {
  // The caller has already checked that v is an object. The views in seen point at its keys, so v
  // must stay alive during the call.
  std::set<std::string_view> seen;
  for (const auto& [key, value] : v.as_object()) {
    // bind runs before the duplicate check, so a repeated key whose second value is also wrong
    // reports that value's error. A false result means an unknown key, which may repeat freely.
    base::Result<bool> known = bind(key, value);
    if (!known) return base::fail(std::move(known.error()));
    if (!*known) continue;
    if (!seen.insert(key).second) return base::fail(json::duplicate_field(value, key));
  }
  for (auto key : required) {
    if (!seen.contains(key)) return base::fail(json::missing_field(v, key));
  }
  return {};
}

// Declared without a body, so a list of a type with no specialization below does not compile. Each
// specialization provides read and write, and the document templates use nothing else of the
// element type.
template <class T>
struct Element;

// Reads a snippet from an object or from an array by position, but writes only the object form, so
// an array entry changes shape the next time the list is saved.
template <>
struct Element<Snippet> {
  static base::Result<Snippet> read(const json::Value& v) {
    Snippet s;
    if (v.is_object()) {
      // label is optional and keeps its default when absent; trigger and expansion must be there,
      // though an empty string passes.
      auto st = read_members(v, {"trigger", "expansion"},
                             [&](const std::string& key, const json::Value& value) -> base::Result<bool> {
                               std::string* field = key == "trigger"     ? &s.trigger
                                                    : key == "expansion" ? &s.expansion
                                                    : key == "label"     ? &s.label
                                                                         : nullptr;
                               if (!field) return false;
                               // The check comes before as_string, so a wrong type becomes an
                               // error and the field is left alone.
                               if (auto ok = expect_string(value); !ok) return base::fail(std::move(ok.error()));
                               *field = value.as_string();
                               return true;
                             });
      if (!st) return base::fail(std::move(st.error()));
      return s;
    }
    if (v.is_array()) {
      const auto& a = v.as_array();
      // The size is checked before the loop because i also indexes the three field pointers; a
      // fourth item would run past them.
      if (a.size() < 2 || a.size() > 3) return base::fail(json::error_at(v, "a snippet holds 2 or 3 items"));
      // The order here is the array format: ["brb", "be right back"] fills trigger and expansion
      // and leaves label at its default.
      std::string* fields[] = {&s.trigger, &s.expansion, &s.label};
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto ok = expect_string(a[i]); !ok) return base::fail(std::move(ok.error()));
        *fields[i] = a[i].as_string();
      }
      return s;
    }
    return base::fail(json::invalid_type(v, "struct Snippet"));
  }
  static json::Value write(const Snippet& s) {
    json::Value o = json::Value::object();
    o.push("trigger", s.trigger);
    o.push("expansion", s.expansion);
    o.push("label", s.label);
    return o;
  }
};

// Follows the snippet's scheme: object or positional array in, object out. Only term is required;
// the weight keeps the entry's default when it is not given.
template <>
struct Element<WordlistEntry> {
  static base::Result<WordlistEntry> read(const json::Value& v) {
    WordlistEntry e;
    if (v.is_object()) {
      auto st = read_members(v, {"term"}, [&](const std::string& key, const json::Value& value) -> base::Result<bool> {
        if (key == "term") {
          if (auto ok = expect_string(value); !ok) return base::fail(std::move(ok.error()));
          e.term = value.as_string();
          return true;
        }
        if (key == "weight") {
          if (auto ok = expect_weight(value); !ok) return base::fail(std::move(ok.error()));
          // Any finite number is taken and stored as a double, so a large integer may lose
          // precision.
          e.weight = value.to_f64();
          return true;
        }
        return false;
      });
      if (!st) return base::fail(std::move(st.error()));
      return e;
    }
    if (v.is_array()) {
      const auto& a = v.as_array();
      // The term alone or the term and its weight: ["morph"] and ["morph", 2.5] are both accepted,
      // [] is not. The lower bound also protects a[0] below.
      if (a.empty() || a.size() > 2) return base::fail(json::error_at(v, "a word-list entry holds 1 or 2 items"));
      if (auto ok = expect_string(a[0]); !ok) return base::fail(std::move(ok.error()));
      e.term = a[0].as_string();
      if (a.size() == 2) {
        if (auto ok = expect_weight(a[1]); !ok) return base::fail(std::move(ok.error()));
        e.weight = a[1].to_f64();
      }
      return e;
    }
    return base::fail(json::invalid_type(v, "struct WordlistEntry"));
  }
  static json::Value write(const WordlistEntry& e) {
    json::Value o = json::Value::object();
    o.push("term", e.term);
    o.push("weight", e.weight);
    return o;
  }
};

// Settings have no fixed shape, so reading accepts any JSON value unchanged and cannot fail.
// Writing brings it into canonical form, the form service_copy_wins compares as well.
template <>
struct Element<json::Value> {
  static base::Result<json::Value> read(const json::Value& v) { return v; }
  // An object value: every object in it with its keys in byte order, each once.
  static json::Value write(const json::Value& v) { return json::canonical(v); }
};

// --- documents ---------------------------------------------------------------------------

base::Result<std::uint64_t> read_version(const json::Value& v) {
  // Versions decide which copy wins, so nothing is rounded or converted: any kind other than u64
  // is an error.
  if (v.kind() != json::Kind::u64) return base::fail(json::invalid_type(v, "u64"));
  return v.as_u64();
}

// All or nothing: the first bad element fails the whole list. A shortened list could otherwise be
// saved or uploaded as if it were complete.
template <class T>
base::Result<std::vector<T>> read_items(const json::Value& v) {
  if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.as_array().size());
  for (const auto& element : v.as_array()) {
    auto item = Element<T>::read(element);
    if (!item) return base::fail(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// Accepts an object or a positional array. Whatever is absent keeps the default of Versioned, so
// an empty object or array is a valid document, while a value of the wrong type is an error.
template <class T>
base::Result<Versioned<T>> read_document(const json::Value& doc) {
  Versioned<T> out;
  if (doc.is_object()) {
    bool have_version = false;
    bool have_items = false;
    for (const auto& [key, value] : doc.as_object()) {
      if (key == "version") {
        if (have_version) return base::fail(json::duplicate_field(value, "version"));
        have_version = true;
        auto version = read_version(value);
        if (!version) return base::fail(std::move(version.error()));
        out.version = *version;
      } else if (key == "data" || key == "items") {
        // data and items are two names for the same member and share one flag, so a document with
        // both is refused as a duplicate, reported as data.
        if (have_items) return base::fail(json::duplicate_field(value, "data"));
        have_items = true;
        auto items = read_items<T>(value);
        if (!items) return base::fail(std::move(items.error()));
        out.items = std::move(*items);
      }
    }
    return out;
  }
  if (doc.is_array()) {
    const auto& a = doc.as_array();
    // By position: [] leaves both defaults, [7] sets version 7 only, and [7, [...]] sets the
    // version and the items.
    if (a.size() > 2) return base::fail(json::error_at(doc, "a versioned list holds at most 2 items"));
    if (!a.empty()) {
      auto version = read_version(a[0]);
      if (!version) return base::fail(std::move(version.error()));
      out.version = *version;
    }
    if (a.size() == 2) {
      auto items = read_items<T>(a[1]);
      if (!items) return base::fail(std::move(items.error()));
      out.items = std::move(*items);
    }
    return out;
  }
  return base::fail(json::invalid_type(doc, "struct Versioned"));
}

template <class T>
base::Result<Versioned<T>> parse_document(std::string_view text) {
  // Checked before parsing, for cache files and service answers alike, so the text of every
  // element is valid UTF-8 from the start.
  if (!unicode::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
  auto doc = json::parse(text);
  if (!doc) return base::fail(std::move(doc.error()));
  return read_document<T>(*doc);
}

// The single writer for both uses: pretty for the cache file, compact for the upload. The list is
// written under data, never under items, and read_document accepts the result again.
template <class T>
std::string write_document(const Versioned<T>& doc, bool pretty) {
  json::Value data = json::Value::array();
  data.as_array().reserve(doc.items.size());
  for (const auto& item : doc.items) data.push_back(Element<T>::write(item));
  json::Value o = json::Value::object();
  o.push("version", doc.version);
  o.push("data", std::move(data));
  return pretty ? json::to_pretty(o) : json::to_compact(o);
}

// --- cache files -------------------------------------------------------------------------

template <class T>
Versioned<T> load_document(const std::filesystem::path& config_dir, std::string_view kind) {
  // A file that is missing, unreadable or malformed gives the default document with no error or
  // log line, so the caller cannot tell it from a list that was never saved.
  auto text = fs::read_file(store_file_name(config_dir, kind));
  if (!text) return {};
  return parse_document<T>(*text).value_or(Versioned<T>{});
}

template <class T>
void write_document_file(const std::filesystem::path& config_dir, std::string_view kind, const Versioned<T>& doc) {
  (void)fs::create_dirs(config_dir);
  // A failed write is only logged. The callers carry on with the list in memory, and the next load
  // then sees whatever the file held before.
  if (auto written = fs::replace_file(store_file_name(config_dir, kind), write_document(doc, true)); !written) {
    log::warn(sync_log_target, "failed writing {} cache: {}", kind, written.error());
  }
}

// --- requests ----------------------------------------------------------------------------

platform::HttpRequest sync_request(const SyncClient& sync, std::string method, std::string_view kind,
                                   std::string_view token) {
  // The URL is the base, /v1/sync/ and the kind, the same for reading and writing; only the method
  // differs. put_document adds the content type and the body.
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = sync.base_url + "/v1/sync/" + std::string(kind);
  r.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  return r;
}

// No answer, a status outside 200 to 299 and an unreadable body all become nullopt. Callers take
// that as no news from the service and keep the local copy, never as an empty list.
template <class T>
Task<std::optional<Versioned<T>>> fetch_document(const SyncClient& sync, std::string_view kind,
                                                 std::string_view token) {
  auto response = co_await sync.client.send(sync_request(sync, "GET", kind, token));
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  auto doc = parse_document<T>(response->body);
  if (!doc) co_return std::nullopt;
  co_return std::move(*doc);
}

// Returns the document that stands after the upload: the one sent, or the service's own after a
// conflict. It takes no lock although it may rewrite the cache file; sync_list and put_synced_list
// call it while holding the lock of the kind.
template <class T>
Task<Versioned<T>> put_document(const SyncClient& sync, std::string_view kind, std::string_view token,
                                Versioned<T> doc) {
  auto request = sync_request(sync, "PUT", kind, token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = write_document(doc, false);
  auto response = co_await sync.client.send(std::move(request));
  // Only a 409 carries the service's copy. Everything else, including no answer or a 500, returns
  // the document as sent, so the result does not prove that the service accepted it.
  if (!response || response->status != 409) co_return doc;
  auto server = parse_document<T>(response->body);
  // A conflict answer that cannot be read must not replace the cache, so the sent document stands.
  if (!server) co_return doc;
  // The service's copy takes over the file too; otherwise the next load would bring back the list
  // that just lost.
  write_document_file(sync.config_dir, kind, *server);
  co_return std::move(*server);
}

// Brings one list to agreement. With the service at 7 and the cache at 5, the service's copy
// replaces the file; with the service at 3 and a filled cache at 5, the cache is uploaded; with
// equal versions and equal items nothing happens.
template <class T>
Task<void> sync_list(const SyncClient& sync, std::string_view kind, const std::string& token) {
  // Held until the coroutine ends, across both requests. Without it a put_synced_list could save a
  // newer list between the load and the write below, and that list would be overwritten.
  auto guard = co_await sync.locks->of(kind).lock();
  auto local = load_document<T>(sync.config_dir, kind);
  auto service = co_await fetch_document<T>(sync, kind, token);
  // Without the service's version there is nothing to compare, so neither side is touched.
  if (!service) co_return;
  if (service_copy_wins(*service, local)) {
    write_document_file(sync.config_dir, kind, *service);
  } else if (service->version < local.version && !local.items.empty()) {
    // An empty local list is never pushed from here: a stale cache of another account or run
    // must not wipe the service's list. Clearing a list reaches the service through its write.
    (void)co_await put_document<T>(sync, kind, token, std::move(local));
  }
}

}  // namespace

// Two devices that changed the same version each uploaded "version + 1", and the service kept the
// one that reached it first: taking the service's copy ends the split the way a conflict answer
// would have, instead of leaving the two devices apart until the next change.
bool service_copy_wins(const Versioned<Snippet>& service, const Versioned<Snippet>& local) {
  // At 5 against 5 the service wins only if the items differ. With equal items the answer is
  // false, which spares the callers a needless write of the file.
  return service.version > local.version || (service.version == local.version && service.items != local.items);
}
bool service_copy_wins(const Versioned<WordlistEntry>& service, const Versioned<WordlistEntry>& local) {
  return service.version > local.version || (service.version == local.version && service.items != local.items);
}
// Applies the same rule as the two overloads above, but compares each value in canonical form:
// {"a":1,"b":2} and {"b":2,"a":1} count as equal, so key order alone never replaces the local
// copy.
bool service_copy_wins(const Versioned<json::Value>& service, const Versioned<json::Value>& local) {
  if (service.version != local.version) return service.version > local.version;
  // Also keeps the loop in range, since it indexes both lists with the same i.
  if (service.items.size() != local.items.size()) return true;
  for (std::size_t i = 0; i < service.items.size(); ++i) {
    if (json::canonical(service.items[i]) != json::canonical(local.items[i])) return true;
  }
  return false;
}

// The kind itself is the file name, except for the settings, which go to settings-sync.json.
// Loading and writing both come through here; changing a name would make existing caches look
// empty.
std::filesystem::path store_file_name(const std::filesystem::path& config_dir, std::string_view kind) {
  std::string name = kind == settings_kind ? std::string("settings-sync") : std::string(kind);
  return config_dir / (name + ".json");
}

base::Result<Versioned<Snippet>> parse_versioned_snippets(std::string_view text) {
  return parse_document<Snippet>(text);
}
base::Result<Versioned<WordlistEntry>> parse_versioned_wordlist(std::string_view text) {
  return parse_document<WordlistEntry>(text);
}
base::Result<Versioned<json::Value>> parse_versioned_settings(std::string_view text) {
  return parse_document<json::Value>(text);
}

std::string versioned_to_json(const Versioned<Snippet>& doc, bool pretty) { return write_document(doc, pretty); }
std::string versioned_to_json(const Versioned<WordlistEntry>& doc, bool pretty) { return write_document(doc, pretty); }
std::string versioned_to_json(const Versioned<json::Value>& doc, bool pretty) { return write_document(doc, pretty); }

// Applies the same element rules as the files and the service answers, but to a bare array without
// a version.
base::Result<std::vector<Snippet>> snippets_from_value(const json::Value& value) { return read_items<Snippet>(value); }
base::Result<std::vector<WordlistEntry>> wordlist_from_value(const json::Value& value) {
  return read_items<WordlistEntry>(value);
}

namespace {
// The counterpart of read_items: a bare array without a version, each element in the form the
// documents use.
template <class T>
json::Value items_to_value(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(Element<T>::write(item));
  return out;
}
}  // namespace

json::Value snippets_to_value(const std::vector<Snippet>& items) { return items_to_value(items); }
json::Value wordlist_to_value(const std::vector<WordlistEntry>& items) { return items_to_value(items); }

// The function fixes the element type and kind only picks the file. A kind that belongs to another
// list usually fails to parse and so gives the default document.
Versioned<Snippet> load_versioned_snippets(const std::filesystem::path& config_dir, std::string_view kind) {
  return load_document<Snippet>(config_dir, kind);
}
Versioned<WordlistEntry> load_versioned_wordlist(const std::filesystem::path& config_dir, std::string_view kind) {
  return load_document<WordlistEntry>(config_dir, kind);
}
Versioned<json::Value> read_settings_cache(const std::filesystem::path& config_dir, std::string_view kind) {
  return load_document<json::Value>(config_dir, kind);
}

void write_snippets_cache(const std::filesystem::path& config_dir, std::string_view kind,
                          const Versioned<Snippet>& doc) {
  write_document_file(config_dir, kind, doc);
}
void write_wordlist_cache(const std::filesystem::path& config_dir, std::string_view kind,
                          const Versioned<WordlistEntry>& doc) {
  write_document_file(config_dir, kind, doc);
}
void write_settings_cache(const std::filesystem::path& config_dir, std::string_view kind,
                          const Versioned<json::Value>& doc) {
  write_document_file(config_dir, kind, doc);
}

// Not a coroutine itself: it hands on the task of fetch_document. sync and the text behind kind
// and token are not copied, so they must stay alive until the task has finished.
Task<std::optional<Versioned<Snippet>>> fetch_sync_snippets(const SyncClient& sync, std::string_view kind,
                                                           std::string_view token) {
  return fetch_document<Snippet>(sync, kind, token);
}
Task<std::optional<Versioned<WordlistEntry>>> fetch_sync_wordlist(const SyncClient& sync, std::string_view kind,
                                                                 std::string_view token) {
  return fetch_document<WordlistEntry>(sync, kind, token);
}
Task<std::optional<Versioned<json::Value>>> fetch_sync_settings(const SyncClient& sync, std::string_view kind,
                                                               std::string_view token) {
  return fetch_document<json::Value>(sync, kind, token);
}

// Like the fetches, this passes on the inner task, so the same lifetimes apply. The document
// itself is moved in and belongs to the task.
Task<Versioned<Snippet>> put_sync_snippets(const SyncClient& sync, std::string_view kind, std::string_view token,
                                           Versioned<Snippet> doc) {
  return put_document<Snippet>(sync, kind, token, std::move(doc));
}
Task<Versioned<WordlistEntry>> put_sync_wordlist(const SyncClient& sync, std::string_view kind,
                                                 std::string_view token, Versioned<WordlistEntry> doc) {
  return put_document<WordlistEntry>(sync, kind, token, std::move(doc));
}
Task<Versioned<json::Value>> put_sync_settings(const SyncClient& sync, std::string_view kind, std::string_view token,
                                               Versioned<json::Value> doc) {
  return put_document<json::Value>(sync, kind, token, std::move(doc));
}

// Returns the list to show, asking the service first when signed in. A failed request is not
// reported; the cached list is returned instead.
template <class T>
Task<std::vector<T>> get_synced_list(const AuthState& auth, const SyncClient& sync, std::string_view kind) {
  // Taken before the cache is read, so the comparison below and the write that follows it refer to
  // the same file content.
  auto guard = co_await sync.locks->of(kind).lock();
  auto token = read_access_token(auth);
  auto local = load_document<T>(sync.config_dir, kind);
  // Signed out, the cache is the only source and no request is made.
  if (!token) co_return std::move(local.items);
  auto service = co_await fetch_document<T>(sync, kind, *token);
  // A local copy with a higher version is returned but not uploaded here; sync_list does that on
  // its next run.
  if (service && service_copy_wins(*service, local)) {
    write_document_file(sync.config_dir, kind, *service);
    co_return std::move(service->items);
  }
  co_return std::move(local.items);
}

// Saves locally first and then uploads. With the cache at 4, the new list is written as 5 and
// sent; if the service answers 409 with its version 6, the file ends up holding 6 and the caller
// gets that list instead of its own.
template <class T>
Task<std::vector<T>> put_synced_list(const AuthState& auth, const SyncClient& sync, std::string_view kind,
                              std::vector<T> items) {
  // Covers the load, the version step and the write. Without it two calls could both read 4 and
  // both write 5, and one change would be lost.
  auto guard = co_await sync.locks->of(kind).lock();
  auto token = read_access_token(auth);
  auto local = load_document<T>(sync.config_dir, kind);
  Versioned<T> next{next_version(local.version), std::move(items)};
  // Written before the upload so that the change survives a failed request. Its higher version
  // lets sync_list upload it later, unless the list is empty.
  write_document_file(sync.config_dir, kind, next);
  if (!token) co_return std::move(next.items);
  // The returned items can differ from the ones passed in after a conflict, so callers should
  // display the result rather than their input.
  auto kept = co_await put_document<T>(sync, kind, *token, std::move(next));
  co_return std::move(kept.items);
}

// The template bodies are in this source file, so other sources can only link against the types
// instantiated here. A new list type needs its own pair of lines.
template Task<std::vector<Snippet>> get_synced_list<Snippet>(const AuthState&, const SyncClient&, std::string_view);
template Task<std::vector<WordlistEntry>> get_synced_list<WordlistEntry>(const AuthState&, const SyncClient&,
                                                                         std::string_view);
template Task<std::vector<Snippet>> put_synced_list<Snippet>(const AuthState&, const SyncClient&, std::string_view,
                                                             std::vector<Snippet>);
template Task<std::vector<WordlistEntry>> put_synced_list<WordlistEntry>(const AuthState&, const SyncClient&,
                                                                         std::string_view, std::vector<WordlistEntry>);

// This and the three functions below tie an element type to its kind, so that a list cannot be
// read from the file of another. They return the inner task, and auth and sync must outlive it.
Task<std::vector<Snippet>> get_snippets(const AuthState& auth, const SyncClient& sync) {
  return get_synced_list<Snippet>(auth, sync, snippets_kind);
}
Task<std::vector<WordlistEntry>> get_wordlist(const AuthState& auth, const SyncClient& sync) {
  return get_synced_list<WordlistEntry>(auth, sync, wordlist_kind);
}
Task<std::vector<Snippet>> put_snippets(const AuthState& auth, const SyncClient& sync, std::vector<Snippet> items) {
  return put_synced_list<Snippet>(auth, sync, snippets_kind, std::move(items));
}
Task<std::vector<WordlistEntry>> put_wordlist(const AuthState& auth, const SyncClient& sync,
                                              std::vector<WordlistEntry> items) {
  return put_synced_list<WordlistEntry>(auth, sync, wordlist_kind, std::move(items));
}

// The token is taken by value because sync_list holds only a reference to it across its requests;
// the copy lives in this coroutine until both lists are done. They run one after the other, and a
// failure in the first does not stop the second.
Task<void> sync_lists(std::optional<std::string> token, const SyncClient& sync) {
  if (!token) co_return;
  co_await sync_list<Snippet>(sync, snippets_kind, *token);
  co_await sync_list<WordlistEntry>(sync, wordlist_kind, *token);
}

// --- session check -----------------------------------------------------------------------

Task<bool> session_revoked(const AuthState& auth, std::string_view token) {
  platform::HttpRequest r;
  r.url = auth.base_url + "/v1/session/check";
  r.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  auto response = co_await auth.client.send(std::move(r));
  // No answer says nothing about the session. Being offline must not sign the user out, so only a
  // 401 or an explicit inactive answer counts as revoked.
  if (!response) co_return false;
  if (response->status == 401) co_return true;
  auto body = json::parse(response->body);
  if (!body || !body->is_object()) co_return false;
  const json::Value* active = body->find("active");
  // Only a real false revokes: {"active": false} gives true, while {"active": null}, {"active":
  // "no"} and a missing member give false.
  co_return active && active->is_bool() && !active->as_bool();
}

// Syncs once at the start and then, after every interval, checks the session and syncs again. The
// loop has no exit of its own and goes on after a logout, ready for the next sign-in. ctx is taken
// by value so that it lives as long as the coroutine.
Task<void> session_check_loop(SessionCheckContext ctx) {
  // Optional, and awaited before the first list sync, so the two do not overlap at the start.
  if (ctx.pull_settings) co_await ctx.pull_settings();
  co_await sync_lists(read_access_token(ctx.auth), ctx.sync);
  for (;;) {
    // The sleep comes first, so the first check is one full interval after the start.
    co_await ctx.clock.sleep_for(session_check_interval);
    auto token = read_access_token(ctx.auth);
    bool revoked = false;
    // Signed out, there is nothing to check; revoked stays false and the round ends in sync_lists,
    // which returns at once without a token.
    if (token) revoked = co_await session_revoked(ctx.auth, *token);
    // The answer is about the token that was sent: a sign-in that stored another one while the
    // check was out is not undone by it.
    if (revoked && read_access_token(ctx.auth) != token) revoked = false;
    // Dropped before the next wait, so the copy is not kept through the sync and the sleep.
    token.reset();
    if (!revoked) {
      // The token is read again because a sign-in or a logout may have happened while the check
      // was out.
      co_await sync_lists(read_access_token(ctx.auth), ctx.sync);
      continue;
    }
    log::info(log::root_target, "device session revoked remotely — logging out");
    // Must come before the status is emitted: auth_status reads the token store, and in the other
    // order the pages would still be told that the user is logged in.
    clear_tokens(ctx.auth);
    emit_auth_status(ctx.auth, ctx.emit);
  }
}

}  // namespace morvane::auth
