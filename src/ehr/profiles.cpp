/*
 * Turns profile JSON into a ProfilesFile and gives the process one merged set. The embedded text
 * and the user's file go through the same parser, which stops at the first error, so a user's file
 * is applied whole or not at all. Loading parses the built-in text first and falls back to it when
 * the user's file can't be used. The merged set is then kept until the process ends, so an edit of
 * the file takes effect at the next start.
 */
#include "ehr/profiles.hpp"

#include <algorithm>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/unicode.hpp"
#include "settings/config_dir.hpp"
#include "ehr/record_reader.hpp"

namespace morvane::ehr {

namespace {

// load_ehr_profiles expects this text to parse, so a slip in it shows at the first load. The keys
// of remoteTitleContains repeat the ids used under systems; the parser does not check that they
// match.
constexpr std::string_view builtin_text = R"json({
  "systems": [
    {
      "id": "cosmic",
      "displayName": "Cosmic",
      "processNames": ["cosmic"],
      "windowTitleContains": []
    },
    {
      "id": "takecare",
      "displayName": "TakeCare",
      "processNames": ["takecare"],
      "windowTitleContains": []
    },
    {
      "id": "millennium",
      "displayName": "Millennium",
      "processNames": ["powerchart", "millennium"],
      "windowTitleContains": []
    },
    {
      "id": "melior",
      "displayName": "Melior",
      "processNames": ["melior"],
      "windowTitleContains": []
    }
  ],
  "remoteProcessNames": ["wfica32", "cdviewer", "mstsc", "msrdc"],
  "remoteTitleContains": {
    "cosmic": ["cosmic"],
    "takecare": ["takecare"],
    "millennium": ["powerchart", "millennium"],
    "melior": ["melior"]
  }
}
)json";

// The lambda's index follows the key list: 0 and 1 are the two texts, 2 and 3 the two lists.
// Changing the order of the keys means changing the index tests too.
base::Result<EhrSystem> read_system(const json::Value& v) {
  EhrSystem s;
  auto seen = detail::read_record(
      v, "struct EhrSystem", {"id", "displayName", "processNames", "windowTitleContains"},
      [&](std::size_t i, const json::Value& m) -> base::Status {
        if (i < 2) {
          auto text = detail::read_text(m);
          if (!text) return std::unexpected(std::move(text.error()));
          (i == 0 ? s.id : s.display_name) = std::move(*text);
          return {};
        }
        auto list = detail::read_texts(m);
        if (!list) return std::unexpected(std::move(list.error()));
        (i == 2 ? s.process_names : s.window_title_contains) = std::move(*list);
        return {};
      });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // read_record accepts a record with members left out, so presence is tested here. Omitted lists
  // simply stay empty, and an id that is given but empty passes.
  if (!(*seen)[0]) return base::fail(json::missing_field(v, "id"));
  if (!(*seen)[1]) return base::fail(json::missing_field(v, "displayName"));
  return s;
}

// Appends in document order and does not look for repeated ids; when two entries of a user's file
// share an id, the later one wins in merge_ehr_profiles.
base::Status read_systems(const json::Value& v, std::vector<EhrSystem>& out) {
  if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
  for (const json::Value& item : v.as_array()) {
    auto s = read_system(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return {};
}

base::Status read_title_map(const json::Value& v, std::map<std::string, std::vector<std::string>>& out) {
  if (!v.is_object()) return base::fail(json::invalid_type(v, "a map"));
  for (const auto& [id, list] : v.as_object()) {
    auto texts = detail::read_texts(list);
    if (!texts) return std::unexpected(std::move(texts.error()));
    out.insert_or_assign(id, std::move(*texts));  // a repeated key keeps its last list
  }
  return {};
}

}  // namespace

std::string_view builtin_ehr_profiles_text() { return builtin_text; }

// Index 1, the remote client names, is what remains after the tests for 0 and 2. Every member may
// be absent, so an empty object parses to an empty ProfilesFile, which changes nothing when
// merged.
base::Result<ProfilesFile> parse_ehr_profiles(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  ProfilesFile p;
  auto seen = detail::read_record(*doc, "struct ProfilesFile", {"systems", "remoteProcessNames", "remoteTitleContains"},
                                  [&](std::size_t i, const json::Value& m) -> base::Status {
                                    if (i == 0) return read_systems(m, p.systems);
                                    if (i == 2) return read_title_map(m, p.remote_title_contains);
                                    auto list = detail::read_texts(m);
                                    if (!list) return std::unexpected(std::move(list.error()));
                                    p.remote_process_names = std::move(*list);
                                    return {};
                                  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return p;
}

// A system is replaced as a whole, not member by member: a user entry for "cosmic" with just id
// and displayName loses the built-in process name "cosmic". The lookup runs anew for each entry
// because push_back may move the vector's elements.
ProfilesFile merge_ehr_profiles(ProfilesFile builtin, ProfilesFile user) {
  for (EhrSystem& s : user.systems) {
    auto it = std::find_if(builtin.systems.begin(), builtin.systems.end(),
                           [&](const EhrSystem& b) { return b.id == s.id; });
    if (it != builtin.systems.end()) {
      *it = std::move(s);
    } else {
      builtin.systems.push_back(std::move(s));
    }
  }
  // A missing list and an empty one look the same here, so a user's file cannot clear the remote
  // client names. An empty title list, by contrast, does replace the built-in list of its id.
  if (!user.remote_process_names.empty()) builtin.remote_process_names = std::move(user.remote_process_names);
  for (auto& [id, list] : user.remote_title_contains) builtin.remote_title_contains.insert_or_assign(id, std::move(list));
  return builtin;
}

ProfilesFile load_ehr_profiles(const platform::Shell& shell) {
  auto builtin = parse_ehr_profiles(builtin_text);
  base::expect(builtin.has_value(), "embedded ehr-profiles.json must be valid");
  auto dir = settings::app_config_dir(shell);
  if (!dir) return std::move(*builtin);
  auto text = fs::read_file(*dir / ehr_profiles_file);
  // Tested before parsing, so a file in another encoding ends here without the warning that
  // invalid JSON gets.
  if (!text || !unicode::is_valid_utf8(*text)) return std::move(*builtin);
  auto user = parse_ehr_profiles(*text);
  if (!user) {
    log::warn(ehr_log_target, "ignoring invalid ehr-profiles.json: {}", user.error());
    return std::move(*builtin);
  }
  return merge_ehr_profiles(std::move(*builtin), std::move(*user));
}

// The shell matters only to the first call, which does the loading. The set is allocated and never
// deleted, so no destructor runs at exit while another thread may still follow a pointer into it.
const ProfilesFile& ehr_profiles(const platform::Shell& shell) {
  // Held for the whole run: EhrWindow records point into it from any thread.
  static const ProfilesFile& profiles = *new ProfilesFile(load_ehr_profiles(shell));
  return profiles;
}

}  // namespace morvane::ehr
