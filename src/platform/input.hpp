#pragma once
// Keyboard input synthesis. The backend has one job: send a batch of key events as one unit
// (SendInput on Windows), stamping every event with `synthetic_input_marker` in its extra-info
// field so that our own low-level hook recognises what we typed. Everything above that — keys
// held by an instance, typing a text as Unicode key events — is portable and lives in Keyboard.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace morvane::platform {

// The extra-info value on every event this program synthesises ("MRVN").
inline constexpr std::uintptr_t synthetic_input_marker = 0x4D52564E;

// A physical key: virtual-key code and hardware scan code (set 1).
struct Key {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  bool extended = false;
  friend bool operator==(const Key&, const Key&) = default;
};

namespace keys {
inline constexpr Key backspace{0x08, 0x0E};
inline constexpr Key tab{0x09, 0x0F};
inline constexpr Key enter{0x0D, 0x1C};
inline constexpr Key shift{0x10, 0x2A};
inline constexpr Key control{0x11, 0x1D};
inline constexpr Key alt{0x12, 0x38};
inline constexpr Key escape{0x1B, 0x01};
inline constexpr Key v{0x56, 0x2F};
inline constexpr Key end{0x23, 0x4F, true};
}  // namespace keys

// One keyboard event as SendInput takes it. The flag values are those of KEYEVENTF_*.
struct KeyEvent {
  static constexpr std::uint32_t extended_key = 0x0001;
  static constexpr std::uint32_t key_up = 0x0002;
  static constexpr std::uint32_t unicode = 0x0004;

  std::uint16_t vk = 0;
  std::uint16_t scan = 0;  // the UTF-16 code unit when `unicode` is set
  std::uint32_t flags = 0;

  bool is_up() const { return (flags & key_up) != 0; }
  bool is_unicode() const { return (flags & unicode) != 0; }
  static KeyEvent down(Key k) { return {k.vk, k.scan, k.extended ? extended_key : 0u}; }
  static KeyEvent up(Key k) { return {k.vk, k.scan, (k.extended ? extended_key : 0u) | key_up}; }
  static KeyEvent unit(char16_t u, bool up) { return {0, static_cast<std::uint16_t>(u), unicode | (up ? key_up : 0u)}; }
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

class Input {
 public:
  virtual ~Input() = default;
  // Sends the events as one batch, each stamped with synthetic_input_marker. An error carries
  // the facility's own description; on failure the backend may have sent a prefix of the batch.
  virtual base::Status send_keys(std::span<const KeyEvent> events) = 0;
  // The key that yields `c` in the current keyboard layout, or nullopt when no key does.
  virtual std::optional<Key> key_for_char(char32_t c) const = 0;
};

// One synthesis instance: click, press or release keys and type texts through an Input.
// Destroying it releases every key it still holds down.
class Keyboard {
 public:
  explicit Keyboard(Input& input) : input_(input) {}
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  base::Status press(Key key);
  base::Status release(Key key);
  // Press and release, in one batch.
  base::Status click(Key key);
  // The key for a character of the current layout, or an error naming the character.
  base::Result<Key> char_key(char32_t c) const;
  // Types `text` as ONE batch of Unicode key events: a key-down and a key-up per UTF-16 code unit
  // (so a character outside the BMP gives four events). A text holding U+0000, or one that is not
  // valid UTF-8, is refused before anything is sent. The empty text sends nothing.
  base::Status type_text(std::string_view text);

  // The batch type_text would send (for the backend-free checks of the event layout).
  static base::Result<std::vector<KeyEvent>> text_events(std::string_view text);

 private:
  Input& input_;
  std::vector<Key> held_;
};

}  // namespace morvane::platform
