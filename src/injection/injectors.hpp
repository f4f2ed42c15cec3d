#pragma once
// The three ways of putting text into the application that has the keyboard focus, and of
// taking characters back out of it. All of them block the calling thread for the whole
// operation, waits included: run them on a blocking thread, never on an async worker.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace morvane::platform {
class Input;
class Clipboard;
class Windows;
struct Platform;
}  // namespace morvane::platform

namespace morvane::injection {

// What the injectors work through. The clock serves the fixed waits around a paste (a clock
// whose blocking sleep returns at once skips them, e.g. in a benchmark).
struct InjectionPlatform {
  std::shared_ptr<platform::Input> input;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Windows> windows;
  std::shared_ptr<base::Clock> clock;
};
InjectionPlatform injection_platform(const platform::Platform& platform, std::shared_ptr<base::Clock> clock);

class Injector {
 public:
  virtual ~Injector() = default;
  virtual std::string_view name() const = 0;
  virtual base::Status inject(std::string_view text) = 0;
  // Takes `count` characters (Unicode scalar values, one Backspace each) out of the target.
  virtual base::Status delete_chars(std::size_t count) = 0;
};

inline constexpr std::string_view keystroke_name = "keystroke";
inline constexpr std::string_view clipboard_name = "clipboard";
inline constexpr std::string_view wmpaste_name = "wmpaste";

// The fixed waits of the paste injectors.
inline constexpr std::chrono::milliseconds clipboard_wait_before_paste{50};
inline constexpr std::chrono::milliseconds clipboard_wait_after_paste{300};
inline constexpr std::chrono::milliseconds wmpaste_wait_before_paste{30};
inline constexpr std::chrono::milliseconds wmpaste_wait_after_paste{250};
inline constexpr std::chrono::milliseconds wmpaste_timeout{2000};

// Clicks Backspace `count` times; the first failure ends it ("backspace failed: {}").
base::Status press_backspaces(platform::Input& input, std::size_t count);
// Puts the text on the clipboard, kept out of the clipboard history and the cloud clipboard
// ("setting clipboard: {}").
base::Status set_clipboard_text(platform::Clipboard& clipboard, std::string_view text);
// Ctrl down, click V, Ctrl up — the release is attempted also after a failed V.
base::Status send_paste_keys(platform::Input& input);

// One part of a text as `keystroke` types it: a run of characters, or a Tab or Return click.
struct KeystrokePart {
  enum class Kind { text, tab, enter };
  Kind kind;
  std::string text;  // for Kind::text
  friend bool operator==(const KeystrokePart&, const KeystrokePart&) = default;
};
// Splits at every tab and line feed; empty runs are dropped; a carriage return stays in its run.
std::vector<KeystrokePart> split_for_keystrokes(std::string_view text);

std::unique_ptr<Injector> make_keystroke_injector(InjectionPlatform platform);
std::unique_ptr<Injector> make_clipboard_injector(InjectionPlatform platform);
std::unique_ptr<Injector> make_wmpaste_injector(InjectionPlatform platform);

}  // namespace morvane::injection
