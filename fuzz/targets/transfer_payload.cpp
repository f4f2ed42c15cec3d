// The note the web app sends with ehr_transfer: any JSON reads or fails with an error; what
// reads, written back in the object form, reads as the same note, and its items are whole
// sections with a one-line heading and non-blank text.
#include <string>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "check.hpp"
#include "ehr/keyboard.hpp"
#include "ehr/transfer.hpp"

using namespace morvane;

namespace {

// An absent text becomes a default-built Value, so its key is still written and stays distinct
// from a text that is present but empty.
json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// Always writes the object form, whatever shape the input had. A field added to the payload has to
// be added here too, or the round trip below cannot notice its loss.
json::Value write_payload(const ehr::TransferPayload& p) {
  json::Value out = json::Value::object();
  out.push("kind", optional_text(p.kind));
  // The key is left out when there are no sections, which keeps that case apart from a sections
  // object whose six texts are all absent.
  if (p.sections) {
    const ehr::SoapSections& s = *p.sections;
    json::Value sections = json::Value::object();
    sections.push("cause", optional_text(s.cause));
    sections.push("subjective", optional_text(s.subjective));
    sections.push("objective", optional_text(s.objective));
    sections.push("assessment", optional_text(s.assessment));
    sections.push("plan", optional_text(s.plan));
    sections.push("treatment", optional_text(s.treatment));
    out.push("sections", std::move(sections));
  }
  json::Value parsed = json::Value::array();
  for (const ehr::ParsedSection& s : p.parsed_sections) {
    json::Value one = json::Value::object();
    one.push("heading", s.heading);
    one.push("content", s.content);
    parsed.push_back(std::move(one));
  }
  out.push("parsedSections", std::move(parsed));
  out.push("markdown", optional_text(p.markdown));
  json::Value diagnoses = json::Value::array();
  for (const std::string& d : p.diagnoses) diagnoses.push_back(json::Value(d));
  out.push("diagnoses", std::move(diagnoses));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto v = json::parse(fuzz::as_text(data, size));
  if (!v) return 0;
  auto payload = ehr::read_transfer_payload(*v);
  // Refusing a note is a valid outcome here; only a refusal without a message breaks a property.
  if (!payload) {
    fuzz::check(!payload.error().message().empty(), "a refused note says why");
    return 0;
  }
  // The comparison starts from this rewritten form and not from the input, because the reader may
  // accept shapes that the writer does not reproduce.
  const json::Value written = write_payload(*payload);
  auto again = ehr::read_transfer_payload(written);
  fuzz::check(again.has_value(), "a note written in the object form reads back");
  // Compares the written values, so it covers just the fields that write_payload emits.
  fuzz::check(write_payload(*again) == written, "reading and writing a note is a fixed point");

  const std::vector<ehr::TransferItem> items = ehr::transfer_items(*payload);
  // The items are derived separately from both readings, which shows that the round trip kept what
  // a transfer uses.
  fuzz::check(items == ehr::transfer_items(*again), "the same note gives the same items");
  for (const ehr::TransferItem& item : items) {
    // Trimmed before the test, so a heading or text of nothing but blanks fails as well.
    fuzz::check(!unicode::trim(item.heading).empty() && !unicode::trim(item.text).empty(),
                "an item has a heading and a text");
    fuzz::check(item.heading.find('\n') == std::string::npos, "a heading is one line");
    fuzz::check(unicode::is_valid_utf8(item.heading) && unicode::is_valid_utf8(item.text), "items are valid text");
  }
  (void)ehr::clipboard_note_text(items);
  return 0;
}
