/*
 * Puts a section into one field of a record window and checks, by reading the field, whether it
 * arrived. A field that already holds the text is left alone; otherwise the value is set directly
 * if the field allows it, with focus, caret movement and a paste as the fallback. Existing content
 * is kept ahead of the new text in both ways. Comparisons use normalised text, so line endings and
 * trailing spaces do not count as differences.
 */
#include "ehr/paste.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "ehr/window.hpp"
#include "injection/guard.hpp"
#include "platform/input.hpp"

namespace morvane::ehr {

namespace {

// Expects bare LF line breaks; a carriage return already present would be doubled.
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Both outcomes are ok. Text that was sent but not seen in the field only adds a reason.
TransferDetail confirmed_or_not(bool confirmed) {
  if (confirmed) return {.ok = true};
  return {.ok = true, .reason = std::string(unconfirmed_reason)};
}

// Ctrl+End: the first failure is kept, Control is released after a successful press.
base::Status caret_to_end(platform::Input& input) {
  platform::Keyboard keyboard(input);
  if (auto r = keyboard.press(platform::keys::control); !r) return base::failf("end modifier press failed: {}", r.error());
  base::Status result;
  if (auto r = keyboard.click(platform::keys::end); !r) result = base::failf("end key failed: {}", r.error());
  // Attempted even when the End key failed, so that Control is not left held down. Its own error
  // is reported only if there was none before.
  if (auto r = keyboard.release(platform::keys::control); !r && result) {
    result = base::failf("end modifier release failed: {}", r.error());
  }
  return result;
}

// Tries the injectors in this order and stops at the first success. One that is not available is
// skipped, and the errors of all that failed are joined in the message.
base::Status paste_with_injectors(injection::InjectionState& injection, std::string_view text) {
  std::vector<std::string> failures;
  for (std::string_view name : {injection::wmpaste_name, injection::clipboard_name}) {
    injection::Injector* injector = injection.injector(name);
    if (!injector) continue;
    auto r = injector->inject(text);
    if (r) return {};
    failures.push_back(fmt::format("{}: {:#}", name, r.error()));
  }
  return base::failf("paste failed: {}", fmt::join(failures, "; "));
}

}  // namespace

// nullopt means the content could not be read, which callers treat differently from an empty
// field.
std::optional<std::string> read_element_value(platform::AutomationElement& element) {
  if (auto pattern = element.value_pattern(); pattern && *pattern) {
    if (auto value = (*pattern)->value()) return std::move(*value);
  }
  if (auto pattern = element.text_pattern(); pattern && *pattern) {
    if (auto text = (*pattern)->document_text()) return std::move(*text);
  }
  return std::nullopt;
}

// "a  \r\n b\r\n\r\n" becomes "a\n b": carriage returns and trailing spaces go, as do blank lines
// at the ends, while the indentation of later lines stays.
std::string normalize_field_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string line;
    for (char c : text.substr(start, end - start)) {
      if (c != '\r') line += c;
    }
    if (!first) out += '\n';
    out += unicode::trim_end(line);
    first = false;
    start = end + 1;
  }
  return std::string(unicode::trim(out));
}

// A containment test, since the field may hold older text before the new. An empty text matches
// any value.
bool texts_match(std::string_view value, std::string_view text) {
  return normalize_field_text(value).find(normalize_field_text(text)) != std::string::npos;
}

bool field_already_holds(std::string_view value, std::string_view text) {
  const std::string v = normalize_field_text(value);
  const std::string t = normalize_field_text(text);
  if (t.empty()) return true;
  // The match must cover whole lines: "feber" is not held by "ingen feber", but is by
  // "hosta\nfeber". The search resumes one byte further on, so a later occurrence can still
  // qualify.
  for (std::size_t at = v.find(t); at != std::string::npos; at = v.find(t, at + 1)) {
    const bool starts_line = at == 0 || v[at - 1] == '\n';
    const std::size_t end = at + t.size();
    const bool ends_line = end == v.size() || v[end] == '\n';
    if (starts_line && ends_line) return true;
  }
  return false;
}

// Reads before looking at the deadline, so the field is checked at least once. A field that cannot
// be read ends the wait at once, as unconfirmed.
bool wait_for_field_value(platform::AutomationElement& element, std::string_view text, base::Clock& clock) {
  const base::SteadyTime deadline = clock.now() + verify_timeout;
  for (;;) {
    auto value = read_element_value(element);
    if (!value) return false;
    if (texts_match(*value, text)) return true;
    if (clock.now() >= deadline) return false;
    clock.sleep_blocking(verify_poll);
  }
}

bool record_window_in_front(const platform::Windows& windows, platform::WindowHandle window) {
  if (window == platform::no_window) return true;
  auto foreground = windows.foreground_window();
  // An unknown foreground window counts as not in front, so nothing is typed then.
  return foreground && *foreground == window;
}

TransferDetail paste_and_verify(injection::InjectionState& injection, platform::AutomationElement& element,
                                std::string_view text, platform::WindowHandle window) {
  const injection::InjectionPlatform& p = injection.platform();
  base::Clock& clock = *p.clock;
  const std::optional<std::string> old = read_element_value(element);
  const std::string old_value = old.value_or(std::string());
  // Makes a repeated transfer harmless: the section is not added a second time.
  if (old && field_already_holds(old_value, text)) return {.ok = true};
  const bool has_old_text = !unicode::trim(old_value).empty();

  // Writing the value replaces the field's content, so it is done only over a content that was
  // read and is kept in the new value.
  if (old) {
    if (auto pattern = element.value_pattern(); pattern && *pattern) {
      auto read_only = (*pattern)->is_read_only();
      // If the read-only state cannot be determined, the value is not set and the paste below is
      // used.
      if (read_only && !*read_only) {
        // Old "A " and new "B\nC" give "A\r\nB\r\nC"; a field with only white space is simply
        // replaced.
        const std::string value =
            has_old_text ? fmt::format("{}\r\n{}", unicode::trim_end(old_value), crlf(text)) : crlf(text);
        // After a successful write there is no fallback to pasting, even if the text is not seen
        // in time, as that could enter it twice.
        if ((*pattern)->set_value(value)) return confirmed_or_not(wait_for_field_value(element, text, clock));
      }
    }
  }

  if (!element.set_focus()) return {.ok = false, .reason = std::string(focus_refused_reason)};
  clock.sleep_blocking(focus_settle_wait);
  // A field whose content could not be read may hold text: the paste starts on a new line.
  const std::string pasted = has_old_text || !old ? fmt::format("\n{}", text) : std::string(text);

  base::Status status;
  if (!record_window_in_front(*p.windows, window)) {
    status = base::fail("the record window is no longer in front");
  } else {
    auto scope = injection::begin_synthetic_input(clock);
    status = caret_to_end(*p.input);
    // Checked again because the foreground can change during the key presses, and the paste would
    // then land in another program.
    if (status && !record_window_in_front(*p.windows, window)) status = base::fail("the record window is no longer in front");
    if (status) status = paste_with_injectors(injection, pasted);
  }
  if (!status) {
    log::debug(ehr_win_log_target, "ehr paste failed: {:#}", status.error());
    return {.ok = false, .reason = std::string(paste_failed_reason)};
  }
  return confirmed_or_not(wait_for_field_value(element, text, clock));
}

}  // namespace morvane::ehr
