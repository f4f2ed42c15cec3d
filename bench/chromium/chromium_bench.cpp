// The Chromium host's page round trip (page invoke → C++ handler → promise resolved in the page,
// timed in the page, 1 000 calls one after another) and the time to the first paint of the
// program's bundled front-end from the navigation request.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "assets/embedded_assets.hpp"
#include "framework/app.hpp"
#include "framework/chromium/host.hpp"

namespace morvane::framework::chromium {
namespace {

// Starts a Chromium host and an app with one window, then takes timings from its page. Each
// benchmark builds its own Running, whose constructor puts the app loop on a second thread and
// waits for the page, leaving the benchmark thread free to navigate and evaluate scripts. The
// scripts give promises, and eval blocks until the result is back as JSON. Samples are gathered in
// vectors and reduced to percentile counters after the loop.
struct Running {
  std::shared_ptr<ChromiumHost> host;
  std::optional<App> app;
  std::thread loop;
  Running() {
    auto started = ChromiumHost::start();
    if (!started) throw std::runtime_error(started.error().full());
    host = *started;
    Context ctx;
    // The program's own bundled front-end, as the build embedded it.
    ctx.assets = assets::embedded_assets();
    WindowDefinition main;
    main.label = "main";
    main.url = "index.html";
    ctx.config.windows = {main};
    Builder b;
    b.invoke_handler([](const AppHandle&, InvokeCall& call) {
      call.responder.resolve(call.args);
      return true;
    });
    auto built = b.build(std::move(ctx), host);
    if (!built) throw std::runtime_error(built.error().full());
    app.emplace(std::move(*built));
    // Started once app is filled, since the loop reaches it through this; the object must
    // therefore stay at its address until the join.
    loop = std::thread([this] { app->run({}); });
    wait_loaded();
  }
  ~Running() {
    // The loop has to be told to end before the join, and the join has to come before loop is
    // destroyed: a std::thread still joinable then terminates the process.
    app->handle().exit(0);
    loop.join();
  }
  void wait_loaded() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!host->loaded("main") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  json::Value eval(std::string expr) {
    auto r = host->evaluate("main", std::move(expr)).get();
    if (!r) throw std::runtime_error(r.error().full());
    return *r;
  }
};

// Takes the value at index p * size of the sorted copy, capped at the last: with 1000 samples,
// 0.50 gives index 500, and 1.0 gives 1000, capped to 999. v must not be empty, as size() - 1
// would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_PageInvokeRoundTrip(benchmark::State& state) {
  Running r;
  std::vector<double> times;
  for (auto _ : state) {
    // All calls run inside one script, so the cost of evaluate stays out of the times, and each
    // await keeps a single call in flight.
    auto v = r.eval(R"((async () => {
      const api = window.__MORVANE_INTERNALS__, out = [];
      for (let i = 0; i < 50; ++i) await api.invoke("echo", {i});  // warm up
      for (let i = 0; i < 1000; ++i) {
        const t = performance.now();
        await api.invoke("echo", {i, text: "hej"});
        out.push(performance.now() - t);
      }
      return out;
    })())");
    for (auto& t : v.as_array()) times.push_back(t.to_f64());
  }
  state.counters["p50_ms"] = percentile(times, 0.50);
  state.counters["p99_ms"] = percentile(times, 0.99);
  state.counters["max_ms"] = percentile(times, 1.0);
}
BENCHMARK(BM_PageInvokeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FirstPaintOfABundledPage(benchmark::State& state) {
  Running r;
  std::vector<double> paint, load;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    (void)r.app->handle().get_webview("main")->navigate("index.html?" + std::to_string(paint.size()));
    // Wait for the new document: its URL changes first, then it loads.
    auto want = std::string(local_origin) + "/index.html?" + std::to_string(paint.size());
    while (!(r.host->url("main").value_or("") == want && r.host->loaded("main"))) std::this_thread::sleep_for(std::chrono::microseconds(100));
    load.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // The paint entry may not exist yet when the document has loaded, so the script looks again
    // each frame. Its startTime counts from the page's own time origin, not from start.
    auto fp = r.eval(R"(new Promise((resolve) => {
      const find = () => performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
      const tick = () => { const e = find(); if (e) resolve(e.startTime); else requestAnimationFrame(tick); };
      tick();
    }))");
    // This also moves the query number on, so the next navigation gets a new URL and its wait
    // cannot match the page already loaded.
    paint.push_back(fp.to_f64());
  }
  state.counters["first_paint_p50_ms"] = percentile(paint, 0.5);
  state.counters["load_p50_ms"] = percentile(load, 0.5);
}
BENCHMARK(BM_FirstPaintOfABundledPage)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane::framework::chromium

BENCHMARK_MAIN();
