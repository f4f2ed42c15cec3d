// The hotkey grammar: a trigger read from any text is written back to a text that reads as the
// same trigger, and naming any text never fails.
#include "check.hpp"
#include "hotkey/trigger.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)hotkey::describe_hotkey(text);
  auto trigger = hotkey::parse_raw_hotkey(text);
  if (!trigger) return 0;
  const std::string canonical = hotkey::trigger_hotkey_text(*trigger);
  auto back = hotkey::parse_raw_hotkey(canonical);
  fuzz::check(back.has_value() && *back == *trigger, "the canonical text reads as the same trigger");
  fuzz::check(!hotkey::describe_trigger(*trigger).empty(), "every trigger has a name");
  return 0;
}
