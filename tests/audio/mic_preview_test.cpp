// The microphone preview on a simulated microphone, with its level task on a real runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/mic_preview.hpp"
#include "platform/sim/audio.hpp"

namespace morvane::core {
namespace {

using platform::SampleFormat;
using platform::sim::SimAudio;
using platform::sim::SimInputDevice;
using platform::sim::SimSignal;

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Stands in for the controller: its `active` flag and the events it would emit.
struct FakeController {
  std::atomic<bool> active{false};
  std::atomic<int> checks{0};  // reads of `active`
  std::mutex mu;
  std::vector<float> levels;

  std::vector<float> emitted() {
    std::lock_guard lock(mu);
    return levels;
  }
};

struct Rig {
  base::Runtime runtime{1, 1};
  std::shared_ptr<SimAudio> audio = std::make_shared<SimAudio>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  std::optional<std::string> device = "Desk Mic";
  MicPreviewSlot slot;

  Rig() {
    SimInputDevice d;
    d.name = "Desk Mic";
    d.config = platform::StreamConfig{1, 16000, SampleFormat::F32};
    d.buffer_frames = 320;
    d.signal = SimSignal::callback([](std::uint64_t, std::uint16_t) { return 0.02f; });
    audio->add_input(d);
  }

  MicPreviewSource source() {
    return {{audio, clock}, [this] { return device; }, audio::make_gain_cell(1.0f)};
  }
  MicPreviewHooks hooks() {
    auto c = controller;
    return {[c] {
              ++c->checks;
              return c->active.load();
            },
            [c](float level) {
              std::lock_guard lock(c->mu);
              c->levels.push_back(level);
            }};
  }
  void start() { start_mic_preview(slot, source(), runtime, hooks()); }
  // One frame per pump; the clock moves past the level interval so that every frame has a level.
  void frame() {
    clock->advance(std::chrono::milliseconds(40));
    audio->pump("Desk Mic");
  }
};

TEST(MicPreviewTest, LevelsBecomeListeningEventsUntilThePreviewEnds) {
  Rig rig;
  rig.start();
  ASSERT_TRUE(rig.slot.capture.has_value());
  for (int i = 0; i < 3; ++i) rig.frame();
  ASSERT_TRUE(eventually([&] { return rig.controller->emitted().size() == 3; }));
  for (float l : rig.controller->emitted()) EXPECT_NEAR(l, 0.2f, 1e-5f);  // rms summed in f32

  // While a dictation is active the preview's levels are dropped.
  rig.controller->active = true;
  const int checks = rig.controller->checks;
  rig.frame();
  ASSERT_TRUE(eventually([&] { return rig.controller->checks > checks; }));
  rig.controller->active = false;
  rig.frame();
  ASSERT_TRUE(eventually([&] { return rig.controller->emitted().size() == 4; }));

  std::weak_ptr<FakeController> weak = rig.controller;
  EXPECT_TRUE(end_mic_preview(rig.slot));
  EXPECT_FALSE(rig.slot.capture.has_value());
  EXPECT_EQ(rig.audio->open_input_streams("Desk Mic"), 0u);
  EXPECT_FALSE(end_mic_preview(rig.slot));
  // The level task sees the channel closed and lets go of the controller.
  rig.controller.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(MicPreviewTest, ASecondRequestOrAnActiveDictationOpensNothing) {
  Rig rig;
  rig.controller->active = true;
  rig.start();
  EXPECT_FALSE(rig.slot.capture.has_value());
  EXPECT_EQ(rig.audio->open_input_streams("Desk Mic"), 0u);

  rig.controller->active = false;
  rig.start();
  rig.start();
  EXPECT_EQ(rig.audio->open_input_streams("Desk Mic"), 1u);
  EXPECT_TRUE(end_mic_preview(rig.slot));
}

TEST(MicPreviewTest, AnAbsentMicrophoneIsLoggedAndNothingRuns) {
  log::Capture logs;
  Rig rig;
  rig.device = "Headset";
  rig.start();
  EXPECT_FALSE(rig.slot.capture.has_value());
  EXPECT_EQ(logs.texts(core_log_target),
            std::vector<std::string>{
                "mic preview failed to start: audio capture failed to start: selected microphone not found: Headset"});
  EXPECT_FALSE(end_mic_preview(rig.slot));
  EXPECT_TRUE(rig.controller->emitted().empty());
}

}  // namespace
}  // namespace morvane::core
