// Latency of the dictation road's end: from the hotkey event that stops a dictation to the
// final text in the target control, over 200 dictations against the loopback gateway peer,
// which answers the commit at once. Toggle mode, so that no tap window stands between the
// key and the stop. Reported as p50/p99 per client stage:
//   stop      hotkey event -> "transcribing" (capture stopped, commit handed to the forwarder)
//   final     "transcribing" -> the text read back from the control (commit sent, gateway
//             answer, final received, typed), split into
//     reply   "transcribing" -> the first character in the control
//     typing  first character -> last character
//   event     text in the control -> the "injected" state event
// and the fixed waits inside them reported apart: the capture thread's stop poll (up to 25 ms,
// ending when the microphone closes) and the paste injector's 30 ms before its WM_PASTE (the
// WM_PASTE injector comes first in every chain). The client overhead is what lies beyond them:
// from the microphone's close to the text in the control, less the paste wait. What the hotkey
// path takes before the stop poll begins hides inside that poll and is not counted.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "audio/capture.hpp"
#include "core/dictation.hpp"
#include "injection/injectors.hpp"
#include "devstack/desktop_rig.hpp"
#include "devstack/devstack.hpp"

namespace {

using namespace morvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::optional<Clock::time_point> first_after(const devstack::DesktopRig& rig, std::size_t from, std::string_view payload) {
  auto events = rig.host->events();
  for (std::size_t i = from; i < events.size(); ++i)
    if (events[i].payload == payload) return events[i].at;
  return std::nullopt;
}

void BM_HotkeyToText(benchmark::State& state) {
  devstack::DevStackOptions stack_options;
  stack_options.partial_after_frames.clear();
  devstack::DevStack stack(stack_options);
  devstack::RigOptions o;
  o.settings_json = R"({"sounds": false, "hotkey": "right_ctrl", "mode": "toggle"})";
  o.pacing = platform::sim::SimPacing::real_time;
  o.token = stack_options.token;
  o.gateway_url = stack.gateway_url();
  devstack::DesktopRig rig(o);
  const std::string& text = stack_options.transcript;

  std::vector<double> stop_ms, final_ms, reply_ms, typing_ms, visible_ms, total_ms, closed_ms, client_ms;
  for (auto _ : state) {
    for (int n = 0; n < 200; ++n) {
      rig.desktop->set_text_of(rig.notepad_edit, "");
      rig.hooks->press_key(0xA3);
      rig.hooks->release_key(0xA3);
      if (!devstack::DesktopRig::eventually([&] { return rig.controller->active.load(); })) {
        static std::string why;
        why = fmt::format("dictation {} did not start", n);
        state.SkipWithError(why.c_str());
        return;
      }
      std::this_thread::sleep_for(60ms);  // some audio
      const std::size_t mark = rig.host->events().size();
      const auto t0 = Clock::now();
      rig.hooks->press_key(0xA3);
      // Watched closely (not at the rig's 1 ms steps): the microphone's close, the first
      // character and the last.
      std::optional<Clock::time_point> t_first, t_closed;
      for (const auto limit = t0 + 10s; Clock::now() < limit;) {
        if (!t_closed && rig.audio->open_input_streams(devstack::DesktopRig::microphone_name) == 0) {
          t_closed = Clock::now();
        }
        const std::string now_text = rig.notepad_text();
        if (!t_first && !now_text.empty()) t_first = Clock::now();
        if (now_text == text) break;
        std::this_thread::sleep_for(50us);
      }
      const auto t_visible = Clock::now();
      rig.hooks->release_key(0xA3);
      devstack::DesktopRig::eventually([&] { return first_after(rig, mark, R"({"state":"injected"})").has_value(); });
      auto t_stop = first_after(rig, mark, R"({"state":"transcribing"})");
      auto t_injected = first_after(rig, mark, R"({"state":"injected"})");
      if (!t_stop || !t_injected || !t_first || !t_closed || *t_injected < *t_stop || rig.notepad_text() != text) {
        static std::string why;
        why = fmt::format("dictation {} did not land: stop={} injected={} text={}", n, t_stop.has_value(),
                          t_injected.has_value(), rig.notepad_text());
        state.SkipWithError(why.c_str());
        return;
      }
      auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
      stop_ms.push_back(ms(*t_stop - t0));
      final_ms.push_back(ms(t_visible - *t_stop));
      reply_ms.push_back(ms(*t_first - *t_stop));
      closed_ms.push_back(ms(*t_closed - t0));
      // After the capture's close everything up to the text is the client's, but for the paste
      // injector's fixed wait before its WM_PASTE.
      client_ms.push_back(std::max(0.0, ms(t_visible - *t_closed) - ms(injection::wmpaste_wait_before_paste)));
      typing_ms.push_back(ms(t_visible - *t_first));
      visible_ms.push_back(ms(*t_injected - t_visible));
      total_ms.push_back(ms(t_visible - t0));
      devstack::DesktopRig::eventually([&] { return !rig.controller->active.load(); });
      // Our own typing keeps the hotkey deaf for 150 ms after it (the synthetic-input guard).
      std::this_thread::sleep_for(200ms);
    }
  }
  const double poll = std::chrono::duration<double, std::milli>(audio::capture_stop_poll).count();
  state.counters["stop_p50_ms"] = percentile(stop_ms, 0.5);
  state.counters["stop_p99_ms"] = percentile(stop_ms, 0.99);
  state.counters["final_p50_ms"] = percentile(final_ms, 0.5);
  state.counters["final_p99_ms"] = percentile(final_ms, 0.99);
  state.counters["reply_p50_ms"] = percentile(reply_ms, 0.5);
  state.counters["reply_p99_ms"] = percentile(reply_ms, 0.99);
  state.counters["typing_p50_ms"] = percentile(typing_ms, 0.5);
  state.counters["typing_p99_ms"] = percentile(typing_ms, 0.99);
  state.counters["event_p50_ms"] = percentile(visible_ms, 0.5);
  state.counters["event_p99_ms"] = percentile(visible_ms, 0.99);
  state.counters["total_p50_ms"] = percentile(total_ms, 0.5);
  state.counters["total_p99_ms"] = percentile(total_ms, 0.99);
  state.counters["fixed_wait_capture_stop_poll_ms"] = poll;
  state.counters["mic_closed_p50_ms"] = percentile(closed_ms, 0.5);
  state.counters["mic_closed_p99_ms"] = percentile(closed_ms, 0.99);
  state.counters["fixed_wait_before_paste_ms"] = std::chrono::duration<double, std::milli>(injection::wmpaste_wait_before_paste).count();
  state.counters["client_overhead_p50_ms"] = percentile(client_ms, 0.5);
  state.counters["client_overhead_p99_ms"] = percentile(client_ms, 0.99);
}

BENCHMARK(BM_HotkeyToText)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
