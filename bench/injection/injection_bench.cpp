// How fast text leaves the injection code. The paste injectors' fixed waits (50/300 ms and
// 30/250 ms) are skipped through a clock whose blocking sleep returns at once, so what is
// measured is the code's own cost.

#include <benchmark/benchmark.h>

#include "injection/injection.hpp"
#include "injection/fixture.hpp"
#include "platform/input.hpp"

namespace morvane::injection {
namespace {

// An input facility that only counts what it is handed.
class CountingInput final : public platform::Input {
 public:
  base::Status send_keys(std::span<const platform::KeyEvent> events) override {
    events_ += events.size();
    return {};
  }
  std::optional<platform::Key> key_for_char(char32_t) const override { return platform::keys::v; }
  std::size_t events_ = 0;
};

std::string dictation_text(std::size_t chars) {
  const std::string_view words = "Patienten mår bra, BT 120/80. Åter om två veckor";
  std::string out;
  std::size_t n = 0;
  while (n < chars) {
    for (char c : words) {
      if (n == chars) break;
      out.push_back(c);
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    if (n < chars) {
      out.push_back(n % 3 == 0 ? '\t' : '\n');
      ++n;
    }
  }
  return out;
}

void BM_KeystrokeToInputFacility(benchmark::State& state) {
  auto input = std::make_shared<CountingInput>();
  auto injector = make_keystroke_injector({input, nullptr, nullptr, std::make_shared<testing::SkippingClock>()});
  const std::string text = dictation_text(2000);
  for (auto _ : state) {
    if (!injector->inject(text)) state.SkipWithError("inject failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2000);
  state.counters["events"] = static_cast<double>(input->events_) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KeystrokeToInputFacility)->Unit(benchmark::kMicrosecond);

void BM_KeystrokeIntoSimulatedControl(benchmark::State& state) {
  testing::Desk desk;
  auto app = desk.app("notepad.exe", "Edit");
  desk.sim->focus(app.control);
  auto injector = make_keystroke_injector(desk.facilities());
  const std::string text = dictation_text(2000);
  for (auto _ : state) {
    desk.sim->set_text_of(app.control, "");
    desk.sim->clear_sent_batches();
    if (!injector->inject(text)) state.SkipWithError("inject failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2000);
}
BENCHMARK(BM_KeystrokeIntoSimulatedControl)->Unit(benchmark::kMicrosecond);

// A 200-character final segment through the whole chain; the argument picks the application:
// 0 notepad (wmpaste succeeds), 1 chrome (wmpaste refused, keystroke), 2 takecare (wmpaste
// refused, clipboard).
void BM_InjectSegmentChain(benchmark::State& state) {
  testing::Desk desk;
  auto injection = register_injectors(*load_injection_profiles(builtin_profiles_text()), desk.facilities());
  const char* apps[][2] = {{"notepad", "Edit"}, {"chrome", "Chrome_RenderWidgetHostHWND"}, {"takecare", "TcField"}};
  const auto* app_def = apps[state.range(0)];
  auto app = desk.app(std::string(app_def[0]) + ".exe", app_def[1]);
  desk.sim->focus(app.control);
  desk.sim->put_clipboard_text("earlier");
  const std::string text = dictation_text(200);
  for (auto _ : state) {
    desk.sim->set_text_of(app.control, "");
    desk.sim->clear_sent_batches();
    if (!inject_segment(*injection, app_def[0], text, false)) state.SkipWithError("inject failed");
  }
  state.SetLabel(app_def[0]);
}
BENCHMARK(BM_InjectSegmentChain)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morvane::injection

BENCHMARK_MAIN();
