// Reading and writing a settings-sized document: the shape every start-up and every save has.

#include <string>

#include <benchmark/benchmark.h>

#include "base/json.hpp"

namespace {

// Each heading is quoted and gets a comma before it unless it is the first. The list is spliced
// into the learnHeadings array, and the final ]}} closes that array, the ehr object and the
// document.
std::string settings_text() {
  std::string headings;
  for (const char* h : {"Kontaktorsak", "Anamnes", "Status", "Bedömning", "Plan", "Behandling", "Diagnos"}) {
    if (!headings.empty()) headings += ",";
    headings += std::string("\"") + h + "\"";
  }
  return R"({"hotkey":"right_ctrl","mode":"push","language":"sv","style":"formal",)"
         R"("stylePerCategory":{"chat":"casual","ehr":"formal","email":"conversational"},)"
         R"("micDeviceId":null,"noiseSuppression":false,"micGain":1.25,"liveText":false,"sounds":true,)"
         R"("soundTheme":"subtle","autostart":true,"ehr":{"systems":{"a":{"method":"auto","tabsBetweenFields":0},)"
         R"("b":{"method":"keyboard","tabsBetweenFields":3}},"learnHeadings":[)" +
         headings + "]}}";
}

void BM_ParseSettings(benchmark::State& state) {
  const std::string text = settings_text();
  for (auto _ : state) {
    auto v = morvane::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  // The iteration count is read after the loop, when it is final, so the report gives bytes parsed
  // per second as well as time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSettings);

void BM_WritePrettySettings(benchmark::State& state) {
  // Parsed once outside the timed loop, so that only the writing is measured.
  const auto v = morvane::json::parse(settings_text()).value();
  for (auto _ : state) {
    auto s = morvane::json::to_pretty(v);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WritePrettySettings);

// A settings payload with many keys (a remote page can send one): canonicalising it must stay
// far from quadratic in the number of keys.
void BM_CanonicalManyKeys(benchmark::State& state) {
  std::string text = "{";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (i) text += ",";
    // 7919 is prime and shares no factor with the sizes run here, so the keys are a permutation
    // without duplicates, out of order. With 500 keys the first three are k0, k419 and k338.
    text += "\"k" + std::to_string((i * 7919) % state.range(0)) + "\":" + std::to_string(i);
  }
  text += "}";
  const auto v = morvane::json::parse(text).value();
  for (auto _ : state) {
    auto c = morvane::json::canonical(v);
    benchmark::DoNotOptimize(c);
  }
  state.SetComplexityN(state.range(0));
}
// Complexity() fits a growth curve to the times, taking n from SetComplexityN.
BENCHMARK(BM_CanonicalManyKeys)->RangeMultiplier(4)->Range(500, 32000)->Complexity();

void BM_FormatF64(benchmark::State& state) {
  double d = 0.1;
  for (auto _ : state) {
    auto s = morvane::json::format_f64(d);
    benchmark::DoNotOptimize(s);
    // Moves to a new value each round, 0.1 and then about 0.4333, so the timing does not rest on
    // one number.
    d += 1.0 / 3.0;
  }
}
BENCHMARK(BM_FormatF64);

}  // namespace

BENCHMARK_MAIN();
