/*
 * Enters a note through the clipboard and synthetic key presses, without reading anything back.
 * The items become a list of paste and Tab steps, which run in order until one fails or the record
 * window loses the foreground. A count of the items already sent then decides the detail reported
 * for each heading. On failure the whole note is put on the clipboard so it can be pasted by hand.
 */
#include "ehr/keyboard.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "ehr/window.hpp"
#include "injection/guard.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"

namespace morvane::ehr {

namespace {

// A Tab step uses presses alone. A paste step uses its text and the half-open item range, whose
// end becomes the sent count once the paste succeeds.
struct Step {
  enum class Kind { paste, tab } kind;
  std::string text{};
  std::uint8_t presses = 0;
  // The items this paste carries (first, one past the last).
  std::size_t first = 0;
  std::size_t end = 0;
};

base::Status paste_step(const injection::InjectionPlatform& p, const Step& step, const KeyboardWaits& waits) {
  auto scope = injection::begin_synthetic_input(*p.clock);
  std::optional<std::string> saved;
  // Only text is put back afterwards. When none could be read, the clipboard is cleared instead,
  // so the section does not stay on it.
  if (auto text = p.clipboard->text()) saved = std::move(*text);
  if (auto r = injection::set_clipboard_text(*p.clipboard, step.text); !r) return r;
  p.clock->sleep_blocking(waits.before_paste);
  auto keys = injection::send_paste_keys(*p.input);
  // The receiving program may fetch the clipboard some time after the key press. Restoring it
  // before this wait is over could make that program paste the old content.
  p.clock->sleep_blocking(waits.after_paste);
  if (saved) {
    (void)p.clipboard->set_text(*saved, {});
  } else {
    (void)p.clipboard->clear();
  }
  return keys;
}

base::Status tab_step(const injection::InjectionPlatform& p, const Step& step, const KeyboardWaits& waits) {
  base::Status result;
  {
    auto scope = injection::begin_synthetic_input(*p.clock);
    platform::Keyboard keyboard(*p.input);
    for (std::uint8_t k = 0; k < step.presses; ++k) {
      if (auto r = keyboard.click(platform::keys::tab); !r) {
        result = base::failf("tab failed: {}", r.error());
        break;
      }
      p.clock->sleep_blocking(waits.after_tab);
    }
  }
  // Gives the focus time to settle before the next paste. A failed press ends the whole run, so
  // nothing is waited for then.
  if (result) p.clock->sleep_blocking(waits.after_tab_group);
  return result;
}

}  // namespace

std::string clipboard_note_text(const std::vector<TransferItem>& items) {
  std::string out;
  for (const TransferItem& item : items) {
    if (!out.empty()) out += "\n\n";
    out += fmt::format("{}:\n{}", item.heading, item.text);
  }
  return out;
}

TransferResult paste_sections_in_tab_order(injection::InjectionState& injection, const EhrSystem& system,
                                           const std::vector<TransferItem>& items, std::uint8_t tabs_between_fields,
                                           bool remote, platform::WindowHandle window) {
  const injection::InjectionPlatform& p = injection.platform();
  const KeyboardWaits& waits = remote ? remote_keyboard_waits : local_keyboard_waits;
  p.clock->sleep_blocking(waits.before_first);

  std::vector<Step> steps;
  if (tabs_between_fields > 0) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Tabs go between pastes, not before the first or after the last: three items give paste,
      // tab, paste, tab, paste.
      if (i > 0) steps.push_back({.kind = Step::Kind::tab, .presses = tabs_between_fields});
      steps.push_back({.kind = Step::Kind::paste, .text = items[i].text, .first = i, .end = i + 1});
    }
  } else {
    // The single block counts as sent either whole or not at all, because its range covers all
    // items.
    steps.push_back({.kind = Step::Kind::paste, .text = clipboard_note_text(items), .first = 0, .end = items.size()});
  }

  std::size_t sent = 0;  // items whose paste went through
  // Despite its name this is the outcome of the latest step, and it tests true as long as nothing
  // has failed.
  base::Status failure;
  for (const Step& step : steps) {
    // A notification or another program may have taken the foreground since the last step:
    // nothing is typed into anything but the record window.
    if (!record_window_in_front(*p.windows, window)) {
      failure = base::fail("the record window is no longer in front");
      break;
    }
    failure = step.kind == Step::Kind::paste ? paste_step(p, step, waits) : tab_step(p, step, waits);
    if (!failure) break;
    if (step.kind == Step::Kind::paste) sent = step.end;
  }

  TransferResult result;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // With three items and a failure in the second paste, sent is 1: the first item reports ok but
    // unconfirmed, the other two report failure.
    TransferDetail d = i < sent ? TransferDetail{.ok = true, .reason = std::string(unconfirmed_reason)}
                                : TransferDetail{.ok = false, .reason = std::string(paste_failed_reason)};
    // Items with the same heading share one entry, and the later one overwrites the earlier.
    result.details[items[i].heading] = std::move(d);
  }
  if (failure) {
    log::info(ehr_win_log_target, "ehr transfer: typed",
              {{"ehr", system.id}, {"sections", items.size()}, {"remote", remote}, {"tabs", unsigned{tabs_between_fields}}});
    result.success = true;
    return result;
  }
  log::warn(ehr_win_log_target, fmt::format("ehr typing failed: {:#}", failure.error()), {{"ehr", system.id}});
  // The full note goes here, including sections already sent. The hint about Ctrl+V is added only
  // if this succeeds.
  const bool on_clipboard = static_cast<bool>(injection::set_clipboard_text(*p.clipboard, clipboard_note_text(items)));
  result.success = false;
  result.error = fmt::format("Kunde inte skriva in anteckningen i {}.", system.display_name);
  if (on_clipboard) *result.error += " Den ligger i urklippet – klicka i journalfältet och tryck Ctrl+V.";
  // What was sent before the failure stays in the record; the details say which sections.
  if (sent == 0) result.details.clear();
  return result;
}

}  // namespace morvane::ehr
