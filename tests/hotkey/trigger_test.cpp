// The hotkey text grammar, virtual-key codes and Swedish names.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hotkey/trigger.hpp"

namespace morvane::hotkey {
namespace {

using T = HotkeyTrigger;

// The text goes to parse_raw_hotkey untouched, blanks and invalid bytes included. An empty want
// means that the parser must refuse the text.
struct ParseCase {
  const char* text;
  std::optional<HotkeyTrigger> want;
};

// Blanks are trimmed around the whole text, but after the prefix the forms differ: "key: 5" is
// refused while "namekey: keya " is accepted. Numbers are decimal, with at most one plus sign and
// as many leading zeros as one likes, so it is the value that is limited and not the count of
// digits: twenty-two digits ending in 65 still give 65, and 65536 is refused as it doesn't fit 16
// bits.
TEST(ParseRawHotkey, AcceptedAndRefusedForms) {
  const ParseCase cases[] = {
      // keywords, any ASCII case, blanks around
      {"fn", T::fn()},
      {"Globe", T::fn()},
      {"FUNCTION", T::fn()},
      {"right_ctrl", T::right_ctrl()},
      {"RightCtrl", T::right_ctrl()},
      {"  CTRL_RIGHT \t", T::right_ctrl()},
      {"\u00A0rightctrl\u2003", T::right_ctrl()},  // Unicode white space is trimmed too
      {"right_alt", T::right_alt()},
      {"AltGr", T::right_alt()},
      {"alt_right", T::right_alt()},
      {"right-ctrl", std::nullopt},
      {"rightcontrol", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // key:<u16>
      {"key:0", T::keycode(0)},
      {"key:65535", T::keycode(65535)},
      {" KEY:+0065 ", T::keycode(65)},
      {"key:00000000000000000065", T::keycode(65)},
      {"key:65536", std::nullopt},
      {"key:-1", std::nullopt},
      {"key:", std::nullopt},
      {"key:+", std::nullopt},
      {"key:++5", std::nullopt},
      {"key:0x41", std::nullopt},
      {"key: 5", std::nullopt},
      {"key:5 x", std::nullopt},
      {"key:99999999999999999999999", std::nullopt},
      // mouse:<2..255>
      {"mouse:2", T::mouse(2)},
      {"mouse:+3", T::mouse(3)},
      {"mouse:004", T::mouse(4)},
      {"mouse:9", T::mouse(9)},
      {"mouse:255", T::mouse(255)},
      {"mouse:1", std::nullopt},
      {"mouse:0", std::nullopt},
      {"mouse:256", std::nullopt},
      {"mouse:", std::nullopt},
      // namekey:<name>, case kept from the text and compared without ASCII case
      {"namekey:KeyA", T::named_key(64)},
      {"namekey: keya ", T::named_key(64)},
      {"NameKey:controlright", T::named_key(5)},
      {"namekey:Space", T::named_key(32)},
      {"namekey:F1", T::named_key(10)},
      {"namekey:Num0", T::named_key(49)},
      {"namekey:Kp9", T::named_key(102)},
      {"namekey:Function", T::named_key(104)},
      {"namekey:META LEFT", std::nullopt},
      {"namekey:", std::nullopt},
      {"namekey:Nope", std::nullopt},
      // accelerators are not raw triggers
      {"ctrl+shift+d", std::nullopt},
      {"F9", std::nullopt},
      {"key:\xff", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  // The trace names the failing row by its text, and EXPECT rather than ASSERT lets the later rows
  // run after a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_raw_hotkey(c.text), c.want);
  }
}

// A named key is stored as its index in this table, so inserting or moving a name changes the
// meaning of existing triggers and of the literal indexes in these tests. The digits run from Num1
// at 40 to Num0 at 49, with zero last.
TEST(RawKeyNames, TableOrder) {
  EXPECT_EQ(raw_key_names.size(), 105u);
  EXPECT_EQ(raw_key_names[0], "Alt");
  EXPECT_EQ(raw_key_names[21], "F12");
  EXPECT_EQ(raw_key_names[32], "Space");
  EXPECT_EQ(raw_key_names[40], "Num1");
  EXPECT_EQ(raw_key_names[49], "Num0");
  EXPECT_EQ(raw_key_names[64], "KeyA");
  EXPECT_EQ(raw_key_names[93], "Kp0");
  EXPECT_EQ(raw_key_names[103], "KpDelete");
  EXPECT_EQ(raw_key_names[104], "Function");
}

// A raw key code passes through unchanged, even 300, which is above one byte. Mouse buttons 2 to 4
// give the button number plus two, and button 5 has no code.
TEST(TriggerVirtualKey, Codes) {
  struct Case {
    HotkeyTrigger trigger;
    std::optional<std::uint32_t> vk;
  };
  // The codes can't be computed from the index by one offset: KeyA is 64 and gives 65, but index
  // 77 gives 90. Num1 at 40 gives 49, while Num0 at 49 gives 48. Nor can the mapping be turned
  // round, since indexes 28 and 88 both give 13, and 6 and 103 both give 46. Index 105 is one past
  // the last name and gives no code.
  const Case cases[] = {
      {T::fn(), std::nullopt},           {T::right_ctrl(), 163},          {T::right_alt(), 165},
      {T::keycode(65), 65},              {T::keycode(300), 300},          {T::mouse(2), 4},
      {T::mouse(3), 5},                  {T::mouse(4), 6},                {T::mouse(5), std::nullopt},
      {T::named_key(64), 65},            {T::named_key(77), 90},          {T::named_key(49), 48},
      {T::named_key(40), 49},            {T::named_key(93), 96},          {T::named_key(102), 105},
      {T::named_key(10), 112},           {T::named_key(21), 123},         {T::named_key(0), 164},
      {T::named_key(1), 165},            {T::named_key(28), 13},          {T::named_key(88), 13},
      {T::named_key(6), 46},             {T::named_key(103), 46},         {T::named_key(39), 192},
      {T::named_key(76), 226},           {T::named_key(91), 106},         {T::named_key(104), std::nullopt},
      {T::named_key(105), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.trigger));
    EXPECT_EQ(trigger_virtual_key(c.trigger), c.vk);
  }
}

// The wording depends on the form as well as the key: key:20 reads "Caps Lock", but
// namekey:CapsLock keeps the table's own spelling. F13 to F24 are the codes 124 to 135, so the
// number shown is the code minus 111, and 136 falls back to "Tangent" with the code.
TEST(DescribeHotkey, SwedishNames) {
  struct Case {
    const char* hotkey;
    const char* want;
  };
  const Case cases[] = {
      {"right_ctrl", "Höger Ctrl"},
      {"right_alt", "Höger Alt"},
      {"fn", "Fn \U0001F310"},
      {"key:65", "A"},
      {"key:48", "0"},
      {"key:124", "F13"},
      {"key:135", "F24"},
      {"key:136", "Tangent 136"},
      {"key:103", "Num 7"},
      {"key:255", "Tangent 255"},
      {"key:20", "Caps Lock"},
      {"key:33", "Page Up"},
      {"key:192", "`"},
      {"key:220", "\\"},
      {"key:222", "'"},
      {"key:226", "<"},
      {"key:110", "Num ,"},
      {"key:160", "Vänster Shift"},
      {"mouse:2", "Mittenknapp"},
      {"mouse:4", "Musknapp 4"},
      {"mouse:9", "Musknapp 9"},
      {"namekey:Space", "Blanksteg"},
      {"namekey:KeyQ", "Q"},
      {"namekey:Num5", "5"},
      {"namekey:CapsLock", "CapsLock"},
      {"namekey:PageUp", "PageUp"},
      {"namekey:NumLock", "NumLock"},
      {"namekey:KpMultiply", "KpMultiply"},
      {"namekey:Function", "Function"},
      {"namekey:MetaRight", "Höger Win"},
      // accelerators and malformed raw forms come back exactly as sent
      {"ctrl+shift+d", "ctrl+shift+d"},
      {"  Ctrl+D ", "  Ctrl+D "},
      {"mouse:1", "mouse:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hotkey);
    EXPECT_EQ(describe_hotkey(c.hotkey), c.want);
  }
  // The text form carries a name, not an index, so an index past the table has to be built
  // directly and described without the parser.
  EXPECT_EQ(describe_trigger(T::named_key(200)), "Tangent 200");
}

// Saved text must lead back to the same trigger. For named keys this also needs names that stay
// distinct without ASCII case, because the parser ignores case and could return just one of two
// such names.
TEST(TriggerText, CanonicalTextReadsBackAsTheSameTrigger) {
  std::vector<HotkeyTrigger> triggers = {T::fn(), T::right_ctrl(), T::right_alt(), T::keycode(0),
                                         T::keycode(65535), T::mouse(2), T::mouse(255)};
  for (std::uint16_t i = 0; i < raw_key_name_count; ++i) triggers.push_back(T::named_key(i));
  for (const auto& t : triggers) {
    SCOPED_TRACE(printable(t));
    EXPECT_EQ(parse_raw_hotkey(trigger_hotkey_text(t)), t);
  }
  EXPECT_EQ(trigger_hotkey_text(T::keycode(65)), "key:65");
  // An index without a name still gives text, but the index itself is lost from it.
  EXPECT_EQ(trigger_hotkey_text(T::named_key(300)), "namekey:Unknown");
}

// This form shows the stored value, so a named key appears as its index and not its name. The
// overload for an optional wraps the same text in "Some(...)".
TEST(TriggerText, PrintableForms) {
  EXPECT_EQ(printable(T::right_ctrl()), "RightCtrl");
  EXPECT_EQ(printable(T::keycode(65)), "Keycode(65)");
  EXPECT_EQ(printable(T::mouse(4)), "Mouse(4)");
  EXPECT_EQ(printable(T::named_key(64)), "NamedKey(64)");
  EXPECT_EQ(printable(std::optional<HotkeyTrigger>{}), "None");
  EXPECT_EQ(printable(std::optional{T::keycode(65)}), "Some(Keycode(65))");
}

}  // namespace
}  // namespace morvane::hotkey
