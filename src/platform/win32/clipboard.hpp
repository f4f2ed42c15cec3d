#pragma once
// The Windows clipboard: CF_UNICODETEXT, with the registered exclusion formats beside it.

#include "platform/clipboard.hpp"

namespace morvane::platform::win32 {

class Win32Clipboard final : public Clipboard {
 public:
  base::Result<std::string> text() override;
  base::Status set_text(std::string_view text, ClipboardExclusions exclusions = {}) override;
  base::Status clear() override;
  base::Result<std::vector<ClipboardFormat>> formats() override;
  base::Result<ClipboardSnapshot> snapshot() override;
  base::Status restore(const ClipboardSnapshot& snapshot) override;

  // How often opening is tried while another program holds the clipboard, and the pause between.
  static constexpr int open_attempts = 5;
  static constexpr unsigned retry_pause_ms = 20;
};

}  // namespace morvane::platform::win32
