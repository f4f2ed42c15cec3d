// The record-system work's own costs on the simulated desktop: the field walk of a large record
// window (6000 elements, no cross-process latency, so what is measured is the walk and the
// model) and the note-text preparation of a 50 kB note.

#include <benchmark/benchmark.h>

#include "ehr/note_text.hpp"
#include "ehr/walk.hpp"
#include "platform/sim/automation.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/record_systems.hpp"

namespace morvane::ehr {
namespace {

// Times two independent pieces of work, each on input built before its timed loop. The field walk
// goes over a simulated window that is opened once, and its cost is given both as time and as
// element calls per walk. The Markdown conversion runs over one generated note and is also given
// as bytes per second.
void BM_WalkTextFields6000(benchmark::State& state) {
  auto clock = base::system_clock();
  auto desk = std::make_shared<platform::sim::SimDesktop>(clock);
  auto uia = std::make_shared<platform::sim::SimAutomation>(desk, clock);
  const auto record = platform::sim::add_large_cosmic(*desk, *uia, 6000);
  auto tree = open_record_window(*uia, record.window);
  if (!tree) {
    state.SkipWithError("the record window cannot be opened");
    return;
  }
  std::size_t fields = 0;
  // Read after the window is opened, so opening it is not counted; the difference is later divided
  // by the iterations to give calls per walk.
  const std::uint64_t calls_before = uia->calls();
  for (auto _ : state) {
    auto found = walk_text_fields(*tree->walker, *tree->root, *clock);
    fields = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["fields"] = static_cast<double>(fields);
  state.counters["element_calls"] =
      static_cast<double>(uia->calls() - calls_before) / static_cast<double>(state.iterations());
  // Items are the 6000 elements asked for, not the text fields found.
  state.SetItemsProcessed(state.iterations() * 6000);
}
BENCHMARK(BM_WalkTextFields6000)->Unit(benchmark::kMillisecond);

// Repeats the block until the text is long enough, then cuts it to exactly the given length, so
// the last block may be incomplete. Lengths are UTF-8 bytes, where ö counts as two.
std::string note_of(std::size_t bytes) {
  const std::string_view block =
      "## Anamnes\n"
      "Patienten söker för **hosta** sedan tre dagar, _ingen_ feber.<br>Tidigare frisk.\n"
      "> Citat från remissen: \\*viktigt\\*\n"
      "- [x] Lungauskultation\n"
      "- [ ] Ta CRP\n"
      "  * Indragen punkt med `kod` och [länk](https://example.invalid/sida)\n"
      "\n\n\n"
      "---\n"
      "| BT | 120/80 |\r\n"
      "Status:&nbsp;Cor rr, pulm ua, snake_case och 2*3.\n";
  std::string out;
  while (out.size() < bytes) out += block;
  out.resize(bytes);
  return out;
}

void BM_MarkdownToPlain50k(benchmark::State& state) {
  const std::string note = note_of(50 * 1024);
  for (auto _ : state) {
    auto plain = markdown_to_plain(note);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(note.size()));
}
BENCHMARK(BM_MarkdownToPlain50k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvane::ehr

BENCHMARK_MAIN();
