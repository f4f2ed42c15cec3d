// settings.json: whatever reads must normalise to a record whose written form reads back to
// the same written form (normalisation is idempotent and writing loses nothing).
#include "check.hpp"
#include "settings/settings.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto parsed = settings::parse_settings(fuzz::as_text(data, size));
  if (!parsed) return 0;
  settings::normalize_settings(*parsed);
  const std::string written = settings::settings_to_json(*parsed);
  auto again = settings::parse_settings(written);
  fuzz::check(again.has_value(), "written settings read back");
  settings::normalize_settings(*again);
  fuzz::check(settings::settings_to_json(*again) == written, "normalise and write is a fixed point");
  auto file = settings::parse_settings(settings::settings_to_file_text(*parsed));
  fuzz::check(file.has_value(), "the file form reads back");
  settings::normalize_settings(*file);
  fuzz::check(settings::settings_to_json(*file) == written, "the file form holds the same record");
  return 0;
}
