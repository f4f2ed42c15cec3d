/*
 * Builds key events and hands them to the Input backend in batches. press and release keep held_
 * in step with the sends that succeeded, and the destructor works from that list; click and
 * type_text send complete down and up pairs and leave it alone.
 */
#include "platform/input.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"

namespace morvane::platform {

Keyboard::~Keyboard() {
  // Never leave a modifier down because a step failed half-way; errors here have nowhere to go.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    // Walks backwards, so the last key pressed goes up first: after control then shift, shift is
    // released before control.
    const KeyEvent up = KeyEvent::up(*it);
    (void)input_.send_keys(std::span(&up, 1));
  }
}

base::Status Keyboard::press(Key key) {
  const KeyEvent down = KeyEvent::down(key);
  if (auto r = input_.send_keys(std::span(&down, 1)); !r) return r;
  // Recorded only once the send succeeded. A key pressed twice is listed twice, and each
  // successful release drops one entry.
  held_.push_back(key);
  return {};
}

base::Status Keyboard::release(Key key) {
  const KeyEvent up = KeyEvent::up(key);
  // A key whose release failed stays on the held list, so the destructor tries once more.
  if (auto r = input_.send_keys(std::span(&up, 1)); !r) return r;
  if (auto it = std::find(held_.begin(), held_.end(), key); it != held_.end()) held_.erase(it);
  return {};
}

base::Status Keyboard::click(Key key) {
  const std::array<KeyEvent, 2> events{KeyEvent::down(key), KeyEvent::up(key)};
  return input_.send_keys(events);
}

base::Result<Key> Keyboard::char_key(char32_t c) const {
  if (auto key = input_.key_for_char(c)) return *key;
  return base::failf("no key yields U+{:04X} in the current keyboard layout", static_cast<std::uint32_t>(c));
}

base::Result<std::vector<KeyEvent>> Keyboard::text_events(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::fail("text contains a NUL character");
  auto units = unicode::utf8_to_utf16(text);
  if (!units) return base::fail(units.error());
  std::vector<KeyEvent> events;
  events.reserve(units->size() * 2);
  for (char16_t u : *units) {
    // Each unit goes down and up before the next: U+1F600 becomes D83D down, D83D up, DE00 down,
    // DE00 up.
    events.push_back(KeyEvent::unit(u, false));
    events.push_back(KeyEvent::unit(u, true));
  }
  return events;
}

base::Status Keyboard::type_text(std::string_view text) {
  auto events = text_events(text);
  if (!events) return base::fail(events.error());
  if (events->empty()) return {};
  return input_.send_keys(*events);
}

}  // namespace morvane::platform
