// The embedded front-end's size, compressed as embedded and as the browser receives it, per file
// and in total, and what decoding it costs when the framework serves it.

#include <benchmark/benchmark.h>

#include <string>

#include "assets/embedded_assets.hpp"
#include "assets/unbrotli.hpp"

namespace {

using morvane::assets::embedded_assets;

// Measures Brotli decoding both one file at a time and over the whole table in a single pass. The
// whole-table benchmark registers itself statically, while main adds one decode_file run per table
// entry before it hands control to the library. Both report compressed and decoded sizes as
// counters beside a throughput that counts decoded bytes.
void decode_file(benchmark::State& state, std::size_t index) {
  const auto table = embedded_assets();
  const auto& file = table.files.at(index);
  std::size_t plain = 0;
  for (auto _ : state) {
    auto bytes = morvane::test::unbrotli(file.brotli);
    if (!bytes) {
      state.SkipWithError("not a Brotli stream");
      return;
    }
    plain = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["compressed_bytes"] = static_cast<double>(file.brotli.size());
  state.counters["uncompressed_bytes"] = static_cast<double>(plain);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
}

void BM_DecodeWholeTable(benchmark::State& state) {
  const auto table = embedded_assets();
  std::size_t compressed = 0, plain = 0;
  for (const auto& f : table.files) compressed += f.brotli.size();
  for (auto _ : state) {
    // Start again each pass so that plain ends as the size of one table: 100 decoded bytes over 3
    // iterations must give 100 here and 300 processed.
    plain = 0;
    // A file that fails to decode adds zero bytes here, whereas decode_file ends its run with an
    // error.
    for (const auto& f : table.files) plain += morvane::test::unbrotli(f.brotli).value_or("").size();
    benchmark::DoNotOptimize(plain);
  }
  state.counters["files"] = static_cast<double>(table.files.size());
  state.counters["compressed_bytes"] = static_cast<double>(compressed);
  state.counters["uncompressed_bytes"] = static_cast<double>(plain);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain));
}
BENCHMARK(BM_DecodeWholeTable);

}  // namespace

int main(int argc, char** argv) {
  const auto table = embedded_assets();
  for (std::size_t i = 0; i < table.files.size(); ++i) {
    // i is captured by value because the lambda runs in RunSpecifiedBenchmarks, after this loop
    // has ended.
    benchmark::RegisterBenchmark(("BM_DecodeFile" + table.files[i].path).c_str(),
                                 [i](benchmark::State& s) { decode_file(s, i); });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
