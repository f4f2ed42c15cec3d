#pragma once
// Note text preparation: the Markdown-flavoured section texts of the web app made plain, line by
// line, for the text fields of record systems.

#include <optional>
#include <string>
#include <string_view>

namespace morvane::ehr {

// One section of a note ready to transfer; both texts are non-empty plain text.
struct TransferItem {
  std::string heading;
  std::string text;
  friend bool operator==(const TransferItem&, const TransferItem&) = default;
};

// Plain text with LF line breaks: heading, quote, list and task marks, emphasis, inline code
// and link syntax removed, rule lines dropped, runs of blank lines made one, none at the ends.
std::string markdown_to_plain(std::string_view text);

// The item of a section: the heading on one line without trailing colons, the content plain
// and trimmed; nothing when either is empty.
std::optional<TransferItem> section_item(std::string_view heading, std::string_view content);

}  // namespace morvane::ehr
