// The overlay pill's page-side figures in the Chromium host, from the program's embedded
// front-end: the time from the overlay being shown in the listening state to the first frame
// painted with the pill, and the frames painted while the level meter gets 30 level events a
// second for three seconds (frames later than 20 ms after the one before count as dropped).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "assets/embedded_assets.hpp"
#include "framework/app.hpp"
#include "framework/chromium/host.hpp"
#include "manifest/app_config.hpp"

namespace morvane::framework::chromium {
namespace {

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The program's configuration with its overlay window, its loop on a thread of its own.
struct Overlay {
  std::shared_ptr<ChromiumHost> host;
  std::optional<App> app;
  std::thread loop;
  Overlay() {
    auto started = ChromiumHost::start();
    if (!started) throw std::runtime_error(started.error().full());
    host = *started;
    auto built = Builder().build(manifest::build_app_context(assets::embedded_assets()), host);
    if (!built) throw std::runtime_error(built.error().full());
    app.emplace(std::move(*built));
    loop = std::thread([this] { app->run({}); });
    // The page listens once its bundle ran: events before that reach no one.
    for (int i = 0; i < 3000; ++i) {
      auto l = app->handle().page_listeners();
      if (std::find(l.begin(), l.end(), "overlay dictation://state") != l.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the overlay page never listened");
  }
  ~Overlay() {
    app->handle().exit(0);
    loop.join();
  }
  std::future<base::Result<json::Value>> start_eval(std::string expr) { return host->evaluate("overlay", std::move(expr)); }
  json::Value eval(std::string expr) {
    auto r = start_eval(std::move(expr)).get();
    if (!r) throw std::runtime_error(r.error().full());
    return *r;
  }
  void state(std::string_view payload) {
    (void)app->handle().emit("dictation://state", json::parse(payload).value_or(json::Value()));
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_OverlayShownToPillPainted(benchmark::State& state) {
  Overlay o;
  auto window = o.app->handle().get_window("overlay");
  std::vector<double> times;
  for (auto _ : state) {
    o.state(R"({"state": "idle"})");
    (void)window->hide();
    o.eval(R"(new Promise((r) => { const t = () => document.querySelector('.pill.state-listening') ? requestAnimationFrame(t) : r(true); t(); }))");
    // Waits in the page for the pill, then for the frame that paints it; answers that frame's time.
    auto painted = o.start_eval(R"(new Promise((r) => {
      const t = () => document.querySelector('.pill.state-listening')
        ? requestAnimationFrame(() => r(performance.timeOrigin + performance.now()))
        : requestAnimationFrame(t);
      t();
    }))");
    const double shown = epoch_ms();
    o.state(R"({"state": "listening", "level": 0.2})");
    (void)window->show();
    auto at = painted.get();
    if (!at) throw std::runtime_error(at.error().full());
    times.push_back(at->to_f64() - shown);
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["max_ms"] = percentile(times, 1.0);
}
BENCHMARK(BM_OverlayShownToPillPainted)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_LevelMeterAt30EventsPerSecond(benchmark::State& state) {
  Overlay o;
  (void)o.app->handle().get_window("overlay")->show();
  o.state(R"({"state": "listening", "level": 0})");
  o.eval(R"(new Promise((r) => { const t = () => document.querySelector('.levelmeter') ? r(true) : requestAnimationFrame(t); t(); }))");
  for (auto _ : state) {
    // The page records every frame until told to stop, and counts the level events it received.
    o.eval(R"((() => {
      window.__frames = []; window.__levels = 0; window.__stop = false;
      window.__MORVANE_INTERNALS__.listen('dictation://state', () => { window.__levels += 1; });
      const tick = (t) => { window.__frames.push(t); if (!window.__stop) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      return true;
    })())");
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 90; ++i) {
      const double level = 0.5 + 0.45 * ((i % 6) < 3 ? 1 : -1) * ((i % 3) / 3.0);
      o.state(fmt::format(R"({{"state": "listening", "level": {:.3f}}})", level));
      next += std::chrono::microseconds(33'333);
      std::this_thread::sleep_until(next);
    }
    auto v = o.eval(R"((() => {
      window.__stop = true;
      const f = window.__frames, d = [];
      for (let i = 1; i < f.length; ++i) d.push(f[i] - f[i - 1]);
      return { frames: f.length, dropped: d.filter((x) => x > 20).length, max: Math.max(0, ...d), levels: window.__levels };
    })())");
    state.counters["frames"] = v.find("frames")->to_f64();
    state.counters["dropped_frames"] = v.find("dropped")->to_f64();
    state.counters["max_frame_ms"] = v.find("max")->to_f64();
    state.counters["level_events"] = v.find("levels")->to_f64();
  }
}
BENCHMARK(BM_LevelMeterAt30EventsPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvane::framework::chromium
