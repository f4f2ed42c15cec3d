// Note text from the web app: any bytes become plain text without failing, and plain text of
// valid UTF-8 is valid UTF-8.
#include "base/unicode.hpp"
#include "check.hpp"
#include "ehr/note_text.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string plain = ehr::markdown_to_plain(text);
  if (unicode::is_valid_utf8(text)) fuzz::check(unicode::is_valid_utf8(plain), "valid text stays valid");
  (void)ehr::section_item("Anamnes", text);
  return 0;
}
