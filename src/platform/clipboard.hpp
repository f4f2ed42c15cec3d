#pragma once
// The system clipboard. Every operation opens the clipboard (retrying briefly while another
// program holds it), does its work and closes it again. Texts are UTF-8 here; the backend
// stores them as CF_UNICODETEXT.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::platform {

// Registered formats that keep a text out of the clipboard history and the cloud clipboard
// (each set to the 32-bit value 0 beside the text).
inline constexpr std::string_view clipboard_history_format = "CanIncludeInClipboardHistory";
inline constexpr std::string_view cloud_clipboard_format = "CanUploadToCloudClipboard";

struct ClipboardExclusions {
  bool history = false;  // kept out of the clipboard history
  bool cloud = false;    // kept out of cloud clipboard synchronisation
};

// What kind of content the clipboard offers, as far as this program cares.
enum class ClipboardFormat : std::uint8_t { text, image, other };

// Everything the clipboard held at one moment, every format's bytes, so that a paste can put
// back a copied picture or copied files and not only a copied text.
struct ClipboardSnapshot {
  struct Item {
    std::string format;  // a registered format's name, or "#<number>" for a standard format
    std::vector<std::uint8_t> data;
  };
  std::vector<Item> items;
  bool empty() const { return items.empty(); }
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text. An error when it holds no text (only other formats, or nothing) or
  // cannot be opened.
  virtual base::Result<std::string> text() = 0;
  // Empties the clipboard and puts the text on it, with the registered exclusion formats asked for.
  virtual base::Status set_text(std::string_view text, ClipboardExclusions exclusions = {}) = 0;
  // Empties the clipboard.
  virtual base::Status clear() = 0;
  // The kinds of content it holds now (empty when it is empty).
  virtual base::Result<std::vector<ClipboardFormat>> formats() = 0;
  // Every format the clipboard holds now, with its data.
  virtual base::Result<ClipboardSnapshot> snapshot() = 0;
  // Empties the clipboard and puts every item of the snapshot back (an empty snapshot leaves it
  // empty).
  virtual base::Status restore(const ClipboardSnapshot& snapshot) = 0;
};

}  // namespace morvane::platform
