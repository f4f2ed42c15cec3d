// A ten-section note into a modelled local record window by the field search (`auto`): the
// real time per transfer with every fixed wait skipped, and the fixed waits that the transfer
// would sleep reported apart. Writable edit fields take the value; document fields without a
// Value pattern are pasted (focus, Ctrl+End, WM_PASTE).

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "ehr/transfer.hpp"
#include "injection/injection.hpp"
#include "platform/sim/automation.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/shell.hpp"

namespace morvane::ehr {
namespace {

namespace pc = platform::control_type;

// Time moves only by what the transfer asks to sleep, which is counted and not slept.
class WaitCountingClock : public base::ManualClock {
 public:
  void sleep_blocking(base::Duration d) override {
    slept_ += d.count();
    advance(d);
  }
  std::int64_t take_slept() { return slept_.exchange(0); }

 private:
  std::atomic<std::int64_t> slept_{0};
};

const char* const headings[] = {"Kontaktorsak", "Anamnes",  "Status",       "Bedömning",  "Plan",
                                "Behandling",   "Läkemedel", "Uppföljning", "Sjukskrivning", "Diagnos"};

void BM_TransferTenSectionsAuto(benchmark::State& state) {
  const bool documents = state.range(0) == 1;
  auto clock = std::make_shared<WaitCountingClock>();
  auto desk = std::make_shared<platform::sim::SimDesktop>(clock);
  auto uia = std::make_shared<platform::sim::SimAutomation>(desk, clock);
  auto shell = std::make_shared<platform::sim::SimShell>();
  shell->set_roaming_app_data(std::filesystem::temp_directory_path() / "morvane-bench-ehr-transfer");
  platform::Platform p;
  desk->fill(p);
  uia->fill(p);
  p.shell = shell;
  auto injection = injection::register_injectors({}, injection::injection_platform(p, clock));

  const auto pid = desk->add_process(R"(C:\Program Files (x86)\TakeCare\TakeCare.exe)");
  const auto window = desk->add_window(pid, {.title = "TakeCare - Journalanteckning"});
  const auto root = uia->root(window);
  std::vector<platform::sim::NodeId> fields;
  for (const char* h : headings) {
    const auto group = uia->add(root, {.control_type = pc::group});
    uia->add(group, {.control_type = pc::text, .name = h});
    platform::sim::SimElement field{.control_type = documents ? pc::document : pc::edit,
                                    .class_name = documents ? "RICHEDIT50W" : "Edit",
                                    .keyboard_focusable = true,
                                    .value = documents ? platform::sim::SimElement::Value::none
                                                       : platform::sim::SimElement::Value::writable,
                                    .text_pattern = true,
                                    .control_class = documents ? "RICHEDIT50W" : "Edit"};
    fields.push_back(uia->add(group, field));
  }
  TransferPayload payload;
  for (const char* h : headings) {
    payload.parsed_sections.push_back({h, std::string("Text för ") + h + ".\nAndra raden av avsnittet."});
  }

  std::int64_t waits = 0;
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto f : fields) uia->set_text_of(f, "");
    // The field memory of the last round would find every field without a walk.
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / "morvane-bench-ehr-transfer");
    clock->take_slept();
    state.ResumeTiming();
    const TransferResult r = transfer_note({injection, p}, {}, "takecare", payload);
    ok = ok && r.success;
    waits += clock->take_slept();
  }
  if (!ok) state.SkipWithError("a transfer did not fill every field");
  state.counters["fixed_waits_ms"] =
      static_cast<double>(waits) / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TransferTenSectionsAuto)->Arg(0)->Arg(1)->ArgNames({"pasted"})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane::ehr
