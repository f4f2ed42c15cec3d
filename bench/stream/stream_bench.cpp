// Decoding cost of a typical final transcript next to a plain parse of the same text, and the
// loopback latency from an audio chunk entering the stream's input to the gateway reading it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "peers/gateway/gateway_peer.hpp"
#include "platform/beast/network.hpp"
#include "stream/stream.hpp"

namespace morvane::stream {
namespace {

const std::string typical_final =
    R"({"type":"transcript.final","seq":42,"text":"Patienten söker för bröstsmärta sedan två dagar, ingen dyspné.",)"
    R"("rawText":"patienten söker för bröstsmärta sedan två dagar ingen dyspné","commands":[{"kind":"punctuation",)"
    R"("token":"komma"}],"deleteLast":false,"latencyMs":{"provider":183,"postproc":12}})";

void BM_DecodeServerMessage(benchmark::State& state) {
  for (auto _ : state) {
    auto m = decode_server_message(typical_final);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeServerMessage);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(typical_final);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NlohmannParse);

void BM_AudioFrameLoopbackLatency(benchmark::State& state) {
  constexpr std::size_t frames = 10'000;
  for (auto _ : state) {
    testpeers::GatewayPeer peer;
    base::Runtime rt;  // the production shape: default worker count
    auto [itx, irx] = base::make_channel<StreamInput>();
    auto [etx, erx] = base::make_channel<StreamEvent>();
    StreamParams p;
    p.url = peer.url();
    p.token = "bench";
    p.language = "sv";
    p.input = std::move(irx);
    p.events = std::move(etx);
    p.network = platform::beast::make_network();
    auto task = spawn_gateway_stream(rt, std::move(p));
    // The session is up once the start message arrived and the gateway had time to confirm it.
    peer.wait_until([](const auto& c) { return c.size() == 1 && !c[0].frames.empty(); });

    std::vector<double> micros;
    micros.reserve(frames);
    AudioChunk chunk(320, 100);
    for (std::size_t i = 1; i <= frames; ++i) {
      auto sent = std::chrono::steady_clock::now();
      itx.send(StreamInput::Audio{chunk});
      std::chrono::steady_clock::time_point got{};
      peer.wait_until([&](const auto& c) {
        if (c[0].frames.size() < i + 1) return false;
        got = c[0].frames[i].at;
        return true;
      });
      micros.push_back(std::chrono::duration<double, std::micro>(got - sent).count());
    }
    itx.send(StreamInput::End{});
    itx.reset();
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
    for (int i = 0; i < 500 && !task.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
BENCHMARK(BM_AudioFrameLoopbackLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane::stream

BENCHMARK_MAIN();
