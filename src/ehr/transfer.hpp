#pragma once
// The note transfer: the web app's note (TransferPayload) made into headed sections, the record
// window chosen and brought to the front, one of the three methods run, and the outcome worded
// in Swedish (TransferResult). Transfers run one at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "ehr/field_search.hpp"
#include "ehr/keyboard.hpp"
#include "ehr/note_text.hpp"
#include "injection/injection.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"

namespace morvane::ehr {

struct SoapSections {
  std::optional<std::string> cause{};
  std::optional<std::string> subjective{};
  std::optional<std::string> objective{};
  std::optional<std::string> assessment{};
  std::optional<std::string> plan{};
  std::optional<std::string> treatment{};
};

struct ParsedSection {
  std::string heading{};
  std::string content{};
};

struct TransferPayload {
  std::optional<std::string> kind{};
  std::optional<SoapSections> sections{};
  std::vector<ParsedSection> parsed_sections{};
  std::optional<std::string> markdown{};
  std::vector<std::string> diagnoses{};
};

inline constexpr std::string_view transfer_busy_text =
    "En överföring pågår redan. Vänta tills den är klar och försök igen.";

// The readers of the note (every key optional, unknown keys ignored, a repeated key refused, the
// positional form accepted).
base::Result<std::optional<SoapSections>> read_soap_sections(const json::Value& v);
base::Result<std::vector<ParsedSection>> read_parsed_section(const json::Value& v);
base::Result<TransferPayload> read_transfer_payload(const json::Value& v);

// {"success", "error" when there is one, "details" when it is not empty}; each detail
// {"ok", "reason" when there is one}.
json::Value write_transfer_result(const TransferResult& result);

// The items, in item order, whose heading has a detail with ok false.
std::vector<TransferItem> failed_items(const std::vector<TransferItem>& items,
                                       const std::map<std::string, TransferDetail>& details);

// The wording of a field-search transfer. `headings` is the number of distinct headings of the
// items (what the details count).
TransferResult transfer_summary(std::string_view display_name, std::size_t headings,
                                std::map<std::string, TransferDetail> details, bool on_clipboard);

// The items of a note: its own sections when one yields an item, else the six fixed sections;
// the diagnoses as a last "Diagnos" item unless a heading already names them.
std::vector<TransferItem> transfer_items(const TransferPayload& payload);

// What a transfer works through. Shared: the UI Automation work of a transfer runs on a thread
// of its own, which a hanging call can keep alive after the transfer has answered.
struct TransferEnv {
  std::shared_ptr<injection::InjectionState> injection;
  const platform::Platform& platform;
};

// The answer of a transfer whose record window stopped answering UI Automation, and what it adds
// when the whole note could be put on the clipboard.
inline constexpr std::string_view transfer_timed_out_format =
    "{} svarade inte – överföringen avbröts. Kontrollera i journalen vad som kom fram.";
inline constexpr std::string_view transfer_timed_out_clipboard_text =
    " Hela anteckningen ligger i urklippet.";

// True while a transfer runs in this process.
bool transfer_in_progress();

// Holds the process's one transfer slot while it lives, when it could take it.
class TransferSlot {
 public:
  TransferSlot();
  ~TransferSlot();
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

// The whole transfer. Never fails: every outcome is a TransferResult.
TransferResult transfer_note(const TransferEnv& env, const settings::EhrSystemSettings& system_settings,
                             std::string_view target, const TransferPayload& payload);

}  // namespace morvane::ehr
