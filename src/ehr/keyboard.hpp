#pragma once
// The keyboard method: sections pasted into whatever has the focus in the record window, with
// Tab presses between them, or the whole note as one block when no Tab is configured. Nothing
// is read back, so nothing it reports is confirmed.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ehr/note_text.hpp"
#include "ehr/paste.hpp"
#include "ehr/profiles.hpp"
#include "injection/injection.hpp"
#include "platform/windows.hpp"

namespace morvane::ehr {

struct TransferResult {
  bool success = false;
  std::optional<std::string> error{};
  std::map<std::string, TransferDetail> details{};  // by heading, ascending byte order
  friend bool operator==(const TransferResult&, const TransferResult&) = default;
};

// The waits of the keyboard method, for a local and a remote-desktop window.
struct KeyboardWaits {
  std::chrono::milliseconds before_first;
  std::chrono::milliseconds before_paste;
  std::chrono::milliseconds after_paste;
  std::chrono::milliseconds after_tab;
  std::chrono::milliseconds after_tab_group;
};
inline constexpr KeyboardWaits local_keyboard_waits{std::chrono::milliseconds(200), std::chrono::milliseconds(60),
                                                    std::chrono::milliseconds(300), std::chrono::milliseconds(40),
                                                    std::chrono::milliseconds(80)};
inline constexpr KeyboardWaits remote_keyboard_waits{std::chrono::milliseconds(500), std::chrono::milliseconds(60),
                                                     std::chrono::milliseconds(1200), std::chrono::milliseconds(40),
                                                     std::chrono::milliseconds(300)};

// "{heading}:\n{text}" per item, blocks joined by a blank line.
std::string clipboard_note_text(const std::vector<TransferItem>& items);

// Pastes the sections into the focused control of `window` (checked to be in front before every
// paste and every Tab step; no_window: not checked). Every section sent reports ok with the
// unconfirmed reason; after a failure the note is on the clipboard and the details say which
// sections were sent before it.
TransferResult paste_sections_in_tab_order(injection::InjectionState& injection, const EhrSystem& system,
                                           const std::vector<TransferItem>& items, std::uint8_t tabs_between_fields,
                                           bool remote, platform::WindowHandle window = platform::no_window);

}  // namespace morvane::ehr
