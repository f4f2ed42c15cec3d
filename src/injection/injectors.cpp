/*
 * Puts text into the focused application in three ways: as key presses, as a clipboard paste by
 * Ctrl+V, or as a paste message sent to the focused control. Both paste ways save the clipboard,
 * set the text, wait, paste, wait again and restore. An error tells inject_segment to go on to the
 * next injector in its chain. Nothing here raises the synthetic-input guard, so the calling code
 * must hold a scope around these operations, and the waits block its thread.
 */
#include "injection/injectors.hpp"

#include <optional>

#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/platform.hpp"
#include "platform/windows.hpp"

namespace morvane::injection {

namespace {

using platform::Keyboard;
namespace keys = platform::keys;

// What the clipboard held before a paste: every format (a copied picture or copied files
// survive, not only a copied text), and its text apart for when the whole cannot be put back.
struct SavedClipboard {
  std::optional<platform::ClipboardSnapshot> all;
  std::optional<std::string> text;
};

// The two reads are independent, and a failed one just leaves its member empty: the paste goes
// ahead even when nothing could be saved.
SavedClipboard save_clipboard(platform::Clipboard& clipboard) {
  SavedClipboard saved;
  if (auto snapshot = clipboard.snapshot()) saved.all = std::move(*snapshot);
  if (auto text = clipboard.text()) saved.text = std::move(*text);
  return saved;
}

// Best effort: a failed restore changes nothing in the paste's result. When the whole clipboard
// cannot be put back, its text at least is.
void restore_clipboard(platform::Clipboard& clipboard, const SavedClipboard& saved) {
  if (saved.all && clipboard.restore(*saved.all)) return;
  // With no saved text to fall back on, clearing at least keeps the dictated text from staying on
  // the clipboard.
  if (saved.text) {
    (void)clipboard.set_text(*saved.text, {});
  } else {
    (void)clipboard.clear();
  }
}

class InjectorBase : public Injector {
 public:
  explicit InjectorBase(InjectionPlatform p) : p_(std::move(p)) {}
  // Pasted text is also taken back by Backspace, so the deletion acts on whatever has the focus at
  // that moment.
  base::Status delete_chars(std::size_t count) override { return press_backspaces(*p_.input, count); }

 protected:
  InjectionPlatform p_;
};

class KeystrokeInjector final : public InjectorBase {
 public:
  using InjectorBase::InjectorBase;
  std::string_view name() const override { return keystroke_name; }

  base::Status inject(std::string_view text) override {
    Keyboard keyboard(*p_.input);
    // Parts go out in order and the first failure returns at once, with nothing taken back: for
    // "a\nb", a failed Enter leaves "a" typed and "b" unsent.
    for (const KeystrokePart& part : split_for_keystrokes(text)) {
      switch (part.kind) {
        case KeystrokePart::Kind::text:
          if (auto r = keyboard.type_text(part.text); !r) return base::failf("keystroke injection failed: {}", r.error());
          break;
        case KeystrokePart::Kind::enter:
          if (auto r = keyboard.click(keys::enter); !r) return base::failf("return key failed: {}", r.error());
          break;
        case KeystrokePart::Kind::tab:
          if (auto r = keyboard.click(keys::tab); !r) return base::failf("tab key failed: {}", r.error());
          break;
      }
    }
    return {};
  }
};

class ClipboardInjector final : public InjectorBase {
 public:
  using InjectorBase::InjectorBase;
  std::string_view name() const override { return clipboard_name; }

  base::Status inject(std::string_view text) override {
    auto& clipboard = *p_.clipboard;
    const auto saved = save_clipboard(clipboard);
    if (auto r = set_clipboard_text(clipboard, text); !r) return r;
    p_.clock->sleep_blocking(clipboard_wait_before_paste);
    // Keys that could not be sent leave the dictated text on the clipboard for a manual paste.
    if (auto r = send_paste_keys(*p_.input); !r) return r;
    // Sending the keys does not wait for the target to handle them. If the old contents came back
    // too soon, the target could paste those instead of the text.
    p_.clock->sleep_blocking(clipboard_wait_after_paste);
    restore_clipboard(clipboard, saved);
    return {};
  }
};

class WmPasteInjector final : public InjectorBase {
 public:
  using InjectorBase::InjectorBase;
  std::string_view name() const override { return wmpaste_name; }

  base::Status inject(std::string_view text) override {
    auto& windows = *p_.windows;
    // Every refusal up to the class check returns before the clipboard is touched, so the next
    // injector starts from an unchanged state.
    const auto no_control = [] { return base::fail("no focused control for WM_PASTE"); };
    auto foreground = windows.foreground_window();
    if (!foreground || *foreground == platform::no_window) return no_control();
    auto thread = windows.window_thread(*foreground);
    if (!thread) return no_control();
    auto info = windows.gui_thread_focus(thread->thread_id);
    if (!info) return no_control();
    // The active window stands in when no control has the focus. Unlike current_target, this does
    // not go on to fall back on the foreground window.
    const platform::WindowHandle target = info->focus != platform::no_window ? info->focus : info->active;
    if (target == platform::no_window) return no_control();

    const std::string class_name = windows.class_name(target);
    std::string lower = class_name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // "Edit" must match as a whole name, while the other two may stand anywhere in it:
    // "RICHEDIT50W" is lowered to "richedit50w" and passes. The error keeps the original spelling.
    const bool accepted = lower == "edit" || lower.find("richedit") != std::string::npos ||
                          lower.find("textbox") != std::string::npos;
    if (!accepted) {
      return base::failf("focused control class '{}' does not honor WM_PASTE — falling through", class_name);
    }

    auto& clipboard = *p_.clipboard;
    const auto saved = save_clipboard(clipboard);
    if (auto r = set_clipboard_text(clipboard, text); !r) return r;
    p_.clock->sleep_blocking(wmpaste_wait_before_paste);
    // Restoring before the error return matters for the chain: a clipboard injector that runs next
    // would otherwise save the dictated text as the user's contents.
    if (auto r = windows.send_paste(target, wmpaste_timeout); !r) {
      restore_clipboard(clipboard, saved);
      return base::fail("WM_PASTE timed out — the target window does not respond");
    }
    p_.clock->sleep_blocking(wmpaste_wait_after_paste);
    restore_clipboard(clipboard, saved);
    return {};
  }
};

}  // namespace

InjectionPlatform injection_platform(const platform::Platform& platform, std::shared_ptr<base::Clock> clock) {
  return InjectionPlatform{platform.input, platform.clipboard, platform.windows, std::move(clock)};
}

// Stops at the first failed press, and the error does not say how many went through. A caller that
// needs the exact number asks for one at a time, as delete_counted does.
base::Status press_backspaces(platform::Input& input, std::size_t count) {
  if (count == 0) return {};
  Keyboard keyboard(input);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto r = keyboard.click(keys::backspace); !r) return base::failf("backspace failed: {}", r.error());
  }
  return {};
}

base::Status set_clipboard_text(platform::Clipboard& clipboard, std::string_view text) {
  if (auto r = clipboard.set_text(text, {.history = true, .cloud = true}); !r) {
    return base::failf("setting clipboard: {}", r.error());
  }
  return {};
}

base::Status send_paste_keys(platform::Input& input) {
  Keyboard keyboard(input);
  if (auto r = keyboard.press(keys::control); !r) return base::failf("paste modifier press failed: {}", r.error());
  // From here on there is no early return, so Ctrl is released even when the V key cannot be found
  // or clicked. Left down, it would turn the user's next keys into shortcuts.
  base::Status result;
  auto v = keyboard.char_key(U'v');
  base::Status clicked = v ? keyboard.click(*v) : base::Status(std::unexpected(v.error()));
  if (!clicked) result = base::failf("paste key failed: {}", clicked.error());
  // A release error is reported only when nothing failed before it, so the first error is the one
  // returned.
  if (auto r = keyboard.release(keys::control); !r && result) {
    result = base::failf("paste modifier release failed: {}", r.error());
  }
  return result;
}

// Cuts the text at tabs and newlines, which become parts of their own: "a\tb\n\nc" gives a, tab,
// b, enter, enter, c. Empty input gives no parts.
std::vector<KeystrokePart> split_for_keystrokes(std::string_view text) {
  std::vector<KeystrokePart> parts;
  std::size_t start = 0;
  const auto flush = [&](std::size_t end) {
    // Adjacent separators, or one at either end, leave an empty run, which adds no part.
    if (end > start) parts.push_back({KeystrokePart::Kind::text, std::string(text.substr(start, end - start))});
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Comparing single bytes cannot split a UTF-8 character, since the bytes of multi-byte
    // characters are all 0x80 or above. A carriage return is not a separator and stays in the
    // text.
    if (text[i] != '\t' && text[i] != '\n') continue;
    flush(i);
    parts.push_back({text[i] == '\t' ? KeystrokePart::Kind::tab : KeystrokePart::Kind::enter, {}});
    start = i + 1;
  }
  // Text after the last separator has nothing behind it to trigger a flush, so it is added here.
  flush(text.size());
  return parts;
}

// The concrete classes sit in the unnamed namespace, so other code gets them only through these
// factories and tells them apart by name().
std::unique_ptr<Injector> make_keystroke_injector(InjectionPlatform platform) {
  return std::make_unique<KeystrokeInjector>(std::move(platform));
}
std::unique_ptr<Injector> make_clipboard_injector(InjectionPlatform platform) {
  return std::make_unique<ClipboardInjector>(std::move(platform));
}
std::unique_ptr<Injector> make_wmpaste_injector(InjectionPlatform platform) {
  return std::make_unique<WmPasteInjector>(std::move(platform));
}

}  // namespace morvane::injection
