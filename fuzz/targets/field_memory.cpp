// ehr-fields.json is read leniently: whatever reads is written in the exact form, and that form
// reads back as the same memory.
#include "check.hpp"
#include "ehr/fieldmap.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto memory = ehr::parse_field_maps(fuzz::as_text(data, size));
  if (!memory) return 0;
  const std::string written = ehr::write_field_maps(*memory);
  auto again = ehr::parse_field_maps(written);
  fuzz::check(again.has_value(), "written field memory reads back");
  fuzz::check(ehr::write_field_maps(*again) == written, "writing is a fixed point");
  return 0;
}
