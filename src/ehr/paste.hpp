#pragma once
// Writing one note section into one field of a record window and checking that it arrived:
// through the field's writable value when it has one, otherwise by focus, Ctrl+End and a paste
// with the text injectors; then the field is read back for a while.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "injection/injection.hpp"
#include "platform/automation.hpp"
#include "platform/windows.hpp"

namespace morvane::ehr {

// The outcome of one heading.
struct TransferDetail {
  bool ok = false;
  std::optional<std::string> reason{};
  // In memory only: the section went into a free-text field or another section's field.
  bool placed_elsewhere{false};
  friend bool operator==(const TransferDetail&, const TransferDetail&) = default;
};

inline constexpr std::string_view unconfirmed_reason = "Inskrivet men kunde inte bekräftas – kontrollera fältet.";
inline constexpr std::string_view focus_refused_reason = "Fältet gick inte att markera";
inline constexpr std::string_view paste_failed_reason = "Inklistring misslyckades";

inline constexpr std::chrono::milliseconds focus_settle_wait{80};
inline constexpr std::chrono::milliseconds verify_timeout{800};
inline constexpr std::chrono::milliseconds verify_poll{100};

// The field's text: the Value pattern's value, else the Text pattern's whole document; nothing
// when neither can be read.
std::optional<std::string> read_element_value(platform::AutomationElement& element);

// CRs removed, trailing white space of every line removed, white space at both ends removed.
std::string normalize_field_text(std::string_view text);

// The normalised value contains the normalised text (an empty text is in every value).
bool texts_match(std::string_view value, std::string_view text);

// The field already holds the text as whole lines: the normalised text starts and ends at line
// boundaries of the normalised value. A short text that only occurs inside a line does not count.
bool field_already_holds(std::string_view value, std::string_view text);

// Polls the field every 100 ms for 800 ms; false at once when it cannot be read.
bool wait_for_field_value(platform::AutomationElement& element, std::string_view text, base::Clock& clock);

// True when `window` is the foreground window (no_window: no window to keep, always true).
bool record_window_in_front(const platform::Windows& windows, platform::WindowHandle window);

// Writes `text` into the field and verifies it. Before any key is sent the record window
// `window` must still be in front; otherwise nothing is typed and the section reports a failed
// paste. Never fails: every failure is the detail.
TransferDetail paste_and_verify(injection::InjectionState& injection, platform::AutomationElement& element,
                                std::string_view text, platform::WindowHandle window = platform::no_window);

}  // namespace morvane::ehr
