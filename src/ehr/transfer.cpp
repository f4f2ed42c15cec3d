/*
 * Reads a note from JSON, flattens it into heading and text items, and brings them into a record
 * system's window. transfer_note holds a process-wide slot from before the clipboard or window is
 * touched until it returns, so transfers never overlap. The clipboard method ends early; otherwise
 * a window is chosen and brought forward, then filled either in tab order or by a watched search
 * for fields by heading. A search that fails or finds nothing falls back to tab order, while one
 * that is given up does not, because part of the note may already be in place. Sections that
 * failed are put on the clipboard, and the summary names them.
 */
#include "ehr/transfer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "ehr/headings.hpp"
#include "ehr/record_reader.hpp"
#include "ehr/watched.hpp"
#include "ehr/window.hpp"
#include "platform/clipboard.hpp"
#include "platform/windows.hpp"

namespace morvane::ehr {

namespace {

using detail::read_record;
using detail::read_text;

// Waited after the window is asked to come forward, before the search or any typing starts.
constexpr std::chrono::milliseconds after_foreground_wait{200};

// Null gives an empty optional, the same as leaving the member out, while an empty string stays a
// present value.
base::Result<std::optional<std::string>> read_optional_text(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = read_text(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::mutex& transfer_mutex() {
  static std::mutex m;
  return m;
}
// Mirrors the mutex so that transfer_in_progress can answer without trying the lock, which could
// make a transfer starting at that moment look busy.
std::atomic<bool> transfer_running{false};

std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

}  // namespace

// An array must have exactly six values, although read_record alone would accept fewer; an object
// may leave keys out. Null stands for no sections at all and is not an error.
base::Result<std::optional<SoapSections>> read_soap_sections(const json::Value& v) {
  if (v.is_null()) return std::optional<SoapSections>();
  if (v.is_array() && v.as_array().size() != 6) {
    return base::fail(json::error_at(v, fmt::format("invalid length {}, expected struct SoapSections with 6 elements",
                                                    v.as_array().size())));
  }
  SoapSections s;
  // The slots stand in the same order as the keys below, since the index from read_record picks
  // the slot. Reordering one list alone would file texts under the wrong section.
  std::optional<std::string>* slots[] = {&s.cause, &s.subjective, &s.objective, &s.assessment, &s.plan, &s.treatment};
  auto seen = read_record(v, "struct SoapSections",
                          {"cause", "subjective", "objective", "assessment", "plan", "treatment"},
                          [&](std::size_t i, const json::Value& m) -> base::Status {
                            auto text = read_optional_text(m);
                            if (!text) return std::unexpected(std::move(text.error()));
                            *slots[i] = std::move(*text);
                            return {};
                          });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return std::optional<SoapSections>(std::move(s));
}

// Neither member is required: an absent heading or content keeps its default, and what to do with
// such a section is left to section_item in transfer_items.
base::Result<std::vector<ParsedSection>> read_parsed_section(const json::Value& v) {
  if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
  std::vector<ParsedSection> out;
  out.reserve(v.as_array().size());
  for (const json::Value& item : v.as_array()) {
    ParsedSection s;
    auto seen = read_record(item, "struct ParsedSection", {"heading", "content"},
                            [&](std::size_t i, const json::Value& m) -> base::Status {
                              auto text = read_text(m);
                              if (!text) return std::unexpected(std::move(text.error()));
                              (i == 0 ? s.heading : s.content) = std::move(*text);
                              return {};
                            });
    if (!seen) return std::unexpected(std::move(seen.error()));
    out.push_back(std::move(s));
  }
  return out;
}

// Null is accepted for kind, sections and markdown, but not for parsedSections or diagnoses, which
// must be arrays when they are given.
base::Result<TransferPayload> read_transfer_payload(const json::Value& v) {
  TransferPayload p;
  auto seen = read_record(v, "struct TransferPayload", {"kind", "sections", "parsedSections", "markdown", "diagnoses"},
                          [&](std::size_t i, const json::Value& m) -> base::Status {
                            switch (i) {
                              // The two optional texts share one branch, so the index is tested
                              // again to choose the target.
                              case 0:
                              case 3: {
                                auto text = read_optional_text(m);
                                if (!text) return std::unexpected(std::move(text.error()));
                                (i == 0 ? p.kind : p.markdown) = std::move(*text);
                                return {};
                              }
                              case 1: {
                                auto s = read_soap_sections(m);
                                if (!s) return std::unexpected(std::move(s.error()));
                                p.sections = std::move(*s);
                                return {};
                              }
                              case 2: {
                                auto s = read_parsed_section(m);
                                if (!s) return std::unexpected(std::move(s.error()));
                                p.parsed_sections = std::move(*s);
                                return {};
                              }
                              default: {
                                auto d = detail::read_texts(m);
                                if (!d) return std::unexpected(std::move(d.error()));
                                p.diagnoses = std::move(*d);
                                return {};
                              }
                            }
                          });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return p;
}

// Absent parts are left out instead of being written as null. placed_elsewhere is not written, so
// a reader sees such a section as ok with its reason.
json::Value write_transfer_result(const TransferResult& result) {
  json::Value out = json::Value::object();
  out.push("success", result.success);
  if (result.error) out.push("error", *result.error);
  if (!result.details.empty()) {
    json::Value details = json::Value::object();
    for (const auto& [heading, d] : result.details) {
      json::Value one = json::Value::object();
      one.push("ok", d.ok);
      if (d.reason) one.push("reason", *d.reason);
      details.push(heading, std::move(one));
    }
    out.push("details", std::move(details));
  }
  return out;
}

// Keeps the order of the note, not the alphabetical order of the map. Items that share a heading
// share one detail, so if it failed they are all returned; an item without a detail is skipped.
std::vector<TransferItem> failed_items(const std::vector<TransferItem>& items,
                                       const std::map<std::string, TransferDetail>& details) {
  std::vector<TransferItem> out;
  for (const TransferItem& item : items) {
    auto it = details.find(item.heading);
    if (it != details.end() && !it->second.ok) out.push_back(item);
  }
  return out;
}

// headings is the number of distinct headings, to match the map. Of five headings with one failed
// and one unconfirmed, the text says 4 of 5, then names the failed one and the one to check: an
// unconfirmed section counts as transferred but still keeps success false.
TransferResult transfer_summary(std::string_view display_name, std::size_t headings,
                                std::map<std::string, TransferDetail> details, bool on_clipboard) {
  std::vector<std::string> failed;
  std::vector<std::string> check;
  for (const auto& [heading, d] : details) {
    if (!d.ok) {
      failed.push_back(heading);
    } else if (d.reason && !d.placed_elsewhere) {
      check.push_back(heading);
    }
  }
  TransferResult result{.success = false, .error = std::nullopt, .details = std::move(details)};
  // Zero headings is never a success, even with nothing to complain about.
  if (failed.empty() && check.empty() && headings > 0) {
    result.success = true;
    return result;
  }
  // The comparison keeps the unsigned subtraction from wrapping around when more headings failed
  // than were counted.
  const std::size_t transferred = headings > failed.size() ? headings - failed.size() : 0;
  std::string error = fmt::format("Överfört {} av {} rubriker till {}.", transferred, headings, display_name);
  if (!failed.empty()) {
    error += fmt::format(" Ej överfört: {}.", join(failed));
    if (on_clipboard) error += " De ligger i urklippet – klicka i rätt fält och tryck Ctrl+V.";
  }
  if (!check.empty()) error += fmt::format(" Kontrollera i journalen: {}.", join(check));
  result.error = std::move(error);
  return result;
}

// Parsed sections come first. The six fixed sections are a fallback for when none of the parsed
// ones yields an item, so the two sources are never mixed and a text is not entered twice.
std::vector<TransferItem> transfer_items(const TransferPayload& payload) {
  std::vector<TransferItem> items;
  for (const ParsedSection& s : payload.parsed_sections) {
    if (auto item = section_item(s.heading, s.content)) items.push_back(std::move(*item));
  }
  if (items.empty() && payload.sections) {
    const SoapSections& s = *payload.sections;
    const std::pair<std::string_view, const std::optional<std::string>*> fixed[] = {
        {"Kontaktorsak", &s.cause}, {"Anamnes", &s.subjective}, {"Status", &s.objective},
        {"Bedömning", &s.assessment}, {"Plan", &s.plan}, {"Behandling", &s.treatment}};
    for (const auto& [heading, value] : fixed) {
      // An absent section is skipped here, because the next line dereferences the optional.
      if (!*value) continue;
      if (auto item = section_item(heading, **value)) items.push_back(std::move(*item));
    }
  }
  // Blank entries are dropped and the rest trimmed, so " A ", " " and "B" become the two lines A
  // and B.
  std::vector<std::string> codes;
  for (const std::string& d : payload.diagnoses) {
    const std::string_view t = unicode::trim(d);
    if (!t.empty()) codes.emplace_back(t);
  }
  // A heading that begins with "diagnos" after normalising means the note has its own diagnosis
  // section, and then the separate list is not added. This looks at the items already built, so it
  // has to come after both sources above.
  const bool named = std::any_of(items.begin(), items.end(), [](const TransferItem& i) {
    return normalize_heading(i.heading).starts_with("diagnos");
  });
  if (!codes.empty() && !named) items.push_back({"Diagnos", fmt::format("{}", fmt::join(codes, "\n"))});
  return items;
}

bool transfer_in_progress() { return transfer_running.load(); }

// try_lock does not wait: a second caller gets a slot that is not taken and must ask taken()
// before going on.
TransferSlot::TransferSlot() : taken_(transfer_mutex().try_lock()) {
  if (taken_) transfer_running.store(true);
}

// The flag is cleared while the mutex is still held. In the other order a new holder could set it
// to true in between and have it overwritten with false. A slot that was not taken leaves both
// alone, since they belong to the running transfer.
TransferSlot::~TransferSlot() {
  if (!taken_) return;
  transfer_running.store(false);
  transfer_mutex().unlock();
}

// The target and the content are checked before the slot is taken, so these errors are reported
// even while another transfer runs. Every failure comes back as a result with an error text for
// the user.
TransferResult transfer_note(const TransferEnv& env, const settings::EhrSystemSettings& system_settings,
                             std::string_view target, const TransferPayload& payload) {
  const auto fail = [](std::string error) { return TransferResult{.success = false, .error = std::move(error)}; };
  const platform::Platform& platform = env.platform;
  const ProfilesFile& profiles = ehr_profiles(*platform.shell);
  // Points into the process-wide profiles, so it stays valid for the whole transfer.
  const EhrSystem* system = nullptr;
  for (const EhrSystem& s : profiles.systems) {
    if (s.id == target) {
      system = &s;
      break;
    }
  }
  if (!system) return fail(fmt::format("Okänt journalsystem: {}", target));
  std::vector<TransferItem> items = transfer_items(payload);
  if (items.empty()) return fail("Anteckningen har inget innehåll att överföra.");

  // Two transfers would type into one window at once: the second is refused.
  const TransferSlot slot;
  // The slot is a local variable, so each return below releases it, and the typing fallbacks still
  // run under it.
  if (!slot.taken()) return fail(std::string(transfer_busy_text));

  injection::InjectionState& injection = *env.injection;
  const injection::InjectionPlatform& p = injection.platform();
  // Handled before the window search, so this method works with no record window open. It reports
  // success as false even when the copy worked, because nothing is in the record until the user
  // pastes it.
  if (system_settings.method == settings::TransferMethod::clipboard) {
    if (injection::set_clipboard_text(*p.clipboard, clipboard_note_text(items))) {
      return fail(fmt::format("Anteckningen ligger i urklippet – klicka i {} och tryck Ctrl+V.", system->display_name));
    }
    return fail("Kunde inte lägga anteckningen i urklippet.");
  }

  const std::vector<EhrWindow> windows = find_ehr_window(*platform.windows, profiles);
  const EhrWindow* chosen = nullptr;
  // Two passes give a local window precedence over a remote one, whatever their order in the list.
  // With a remote window first and a local one second, the local one is chosen; the second pass
  // settles for the first remote window only when there is no local one.
  for (const EhrWindow& w : windows) {
    if (w.system->id == target && !w.remote) {
      chosen = &w;
      break;
    }
  }
  for (const EhrWindow& w : windows) {
    if (!chosen && w.system->id == target) chosen = &w;
  }
  if (!chosen) {
    return fail(fmt::format("Hittade inget öppet {}-fönster. Öppna patientens journal och försök igen.",
                            system->display_name));
  }
  const platform::WindowHandle window = chosen->window;
  // A minimised window is restored first, and one that is not minimised keeps its size. The
  // results of both calls are ignored, so reaching the wait below does not prove that the window
  // is in front.
  if (platform.windows->is_minimized(window)) (void)platform.windows->show(window, platform::ShowCommand::restore);
  (void)platform.windows->set_foreground(window);
  p.clock->sleep_blocking(after_foreground_wait);

  // A remote window is filled in tab order whichever of the remaining methods is set; the search
  // by heading is for local windows.
  if (chosen->remote || system_settings.method == settings::TransferMethod::keyboard) {
    return paste_sections_in_tab_order(injection, *system, items, system_settings.tabs_between_fields, chosen->remote,
                                       window);
  }

  // Taken after the wait, so the logged time covers the search and filling but not the 200 ms.
  const base::SteadyTime start = p.clock->now();
  // A call that never returns would hold the transfer and the clinician's note with it: the
  // search runs watched, and a search given up on types nothing more.
  std::function<base::Result<FieldSearchOutcome>(platform::Automation&, const CallWatch&)> search =
      [injection = env.injection, shell = platform.shell, window, system_id = std::string(target),
       items](platform::Automation& automation, const CallWatch&) {
        // The lambda holds its own copies of the id and the items instead of referring to this
        // frame, because a search that has been given up may still be running after this function
        // returns.
        return find_fields_by_heading({*injection, automation, *shell}, window, system_id, items);
      };
  // The result has two layers: the outer error means the watch gave the search up, the inner one
  // that the search itself ended with an error. They are treated differently below.
  auto watched = run_watched(p.clock, platform.automation, std::move(search));
  // No typing fallback here: the search may have filled some fields before it was stopped, and
  // typing the whole note would enter those sections again.
  if (!watched) {
    log::warn(ehr_win_log_target, fmt::format("ehr transfer stopped: {:#}", watched.error()),
              {{"ehr", std::string(target)}});
    std::string error = fmt::format(fmt::runtime(transfer_timed_out_format), system->display_name);
    // Which sections landed is not known: the whole note stays at hand.
    if (injection::set_clipboard_text(*p.clipboard, clipboard_note_text(items))) {
      error += transfer_timed_out_clipboard_text;
    }
    return fail(std::move(error));
  }
  auto outcome = std::move(*watched);
  // The search came back by itself, so the window is free for typing. The fallback passes 0 in
  // place of the configured tab count.
  if (!outcome) {
    log::warn(ehr_win_log_target, fmt::format("ehr transfer failed, typing: {:#}", outcome.error()),
              {{"ehr", std::string(target)}});
    return paste_sections_in_tab_order(injection, *system, items, 0, false, window);
  }
  const bool any_ok =
      std::any_of(outcome->details.begin(), outcome->details.end(), [](const auto& d) { return d.second.ok; });
  // Typing the whole note is right only when no section has landed. If fields were found but all
  // of them refused the text, the failures are reported instead of typed.
  if (outcome->fields == 0 && !any_ok) {
    log::info(ehr_win_log_target, "ehr transfer: no fields, typing", {{"ehr", std::string(target)}});
    return paste_sections_in_tab_order(injection, *system, items, 0, false, window);
  }

  // Just the failed sections are copied, so pasting does not repeat what arrived. When nothing
  // failed, the clipboard is not written here. This must run before the details are moved into the
  // summary.
  const std::vector<TransferItem> failed = failed_items(items, outcome->details);
  const bool on_clipboard =
      !failed.empty() && static_cast<bool>(injection::set_clipboard_text(*p.clipboard, clipboard_note_text(failed)));
  const auto filled = static_cast<std::uint64_t>(
      std::count_if(outcome->details.begin(), outcome->details.end(), [](const auto& d) { return d.second.ok; }));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.clock->now() - start).count();
  log::info(ehr_win_log_target, "ehr transfer",
            {{"ehr", std::string(target)}, {"fields", outcome->fields}, {"sections", items.size()},
             {"filled", filled}, {"remembered", outcome->remembered}, {"walked", outcome->walked},
             {"navigated", outcome->navigated}, {"placed", outcome->placed}, {"ms", static_cast<long long>(ms)}});
  // The set removes repeats: three items of which two share a heading count as 2, the same way the
  // details map counts them. With items.size() the summary would claim more transferred headings
  // than there are.
  std::set<std::string> headings;
  for (const TransferItem& item : items) headings.insert(item.heading);
  return transfer_summary(system->display_name, headings.size(), std::move(outcome->details), on_clipboard);
}

}  // namespace morvane::ehr
