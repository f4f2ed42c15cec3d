// The strict reader on any bytes, and the writers' output read back as the same value.
#include "base/json.hpp"
#include "check.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto parsed = json::parse(fuzz::as_text(data, size));
  if (!parsed) return 0;
  const std::string compact = json::to_compact(*parsed);
  auto again = json::parse(compact);
  // Has to come before the next line, which dereferences the result.
  fuzz::check(again.has_value(), "compact text parses");
  fuzz::check(*again == *parsed, "compact text reads back as the same value");
  // Compares texts as well, since two equal values could still be written differently.
  fuzz::check(json::to_compact(*again) == compact, "compact writing is stable");
  auto pretty = json::parse(json::to_pretty(*parsed));
  fuzz::check(pretty.has_value() && *pretty == *parsed, "pretty text reads back as the same value");
  const json::Value canon = json::canonical(*parsed);
  // Canonicalising the result again must change nothing, or the first pass had not reached a
  // settled form.
  fuzz::check(json::canonical(canon) == canon, "canonical form is a fixed point");
  return 0;
}
