#pragma once
// The raw hotkey listener: one thread of its own with low-level keyboard and mouse hooks and a
// message pump, plus a polling fallback (every 10 ms) for transitions the hooks miss. Each
// transition of the raw trigger goes to the hotkey rules; the trigger's own events are withheld
// from other applications (except the left and right Shift, Ctrl and Alt keys). Another key
// going down while the trigger is held is a chord: that hold's release does not count, and a
// running dictation is reset. The same thread serves hotkey capture.
//
// The hook procedures only classify and post: anything longer (starting, stopping or resetting
// a dictation) is a task on the controller's runtime, because the system drops slow hooks.
// Input this program synthesised is never taken for the user's: injected events are passed on
// untouched, and while the synthetic-input guard is raised presses are ignored.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "hotkey/debug_log.hpp"
#include "hotkey/press.hpp"
#include "hotkey/trigger.hpp"
#include "platform/hooks.hpp"
#include "platform/thread.hpp"

namespace morvane::hotkey {

inline constexpr std::string_view raw_log_target = "morvane_deradez_desktop::hotkey::raw";
inline constexpr std::string_view hotkey_captured_event = "hotkey://captured";

// The payload of "hotkey://captured": a captured trigger, or the user's cancel (Esc).
struct HotkeyCapturedEvent {
  std::optional<HotkeyTrigger> trigger;  // nullopt: cancelled

  // {"hotkey": "key:65", "label": "A"} or {"cancelled": true}
  json::Value to_json() const;
};

// Sends a captured-hotkey event to every web view; holds whatever it needs to reach them.
using CaptureEmit = std::function<void(const HotkeyCapturedEvent&)>;
// Whether a press may be captured now (one of the program's own windows is in front); a press
// while it says no ends the capture as cancelled and goes on to its application untouched.
using CaptureFilter = std::function<bool()>;

class RawListener {
 public:
  struct Options {
    std::shared_ptr<platform::InputHooks> hooks;
    // The synthetic-input guard: true while this program's own typing is in flight or settling.
    std::function<bool()> synthetic_input_active;
    std::shared_ptr<DebugLog> debug_log;  // may be null
  };

  explicit RawListener(Options options);
  // The listener thread normally lives until the process ends; the destructor stops and joins it.
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // Arms the listener for `trigger` on behalf of `controller`, or (nullopt) clears it. The hold
  // state starts afresh; the thread starts on the first trigger.
  void configure_raw_listener(std::shared_ptr<HotkeyController> controller, std::optional<HotkeyTrigger> trigger);
  // Starts the listener thread once; later calls do nothing.
  void ensure_raw_listener();
  std::optional<HotkeyTrigger> current_raw_trigger() const;

  // Hands the next key or middle/side button press to `emit` (Esc: a cancellation), once.
  void start_hotkey_capture(CaptureEmit emit, CaptureFilter may_capture = {});
  void cancel_hotkey_capture();
  bool capture_armed() const { return capture_armed_.load(); }

  // The hook procedures and what they call; they run on the listener thread.
  platform::HookVerdict keyboard_hook(const platform::LowLevelKeyEvent& event);
  platform::HookVerdict mouse_hook(const platform::LowLevelMouseEvent& event);
  // Returns whether to withhold the event.
  bool handle_raw_key(std::uint32_t code, bool down, bool from_hook);
  void dispatch_raw_hotkey(bool down);
  void deliver_captured_hotkey(std::optional<HotkeyTrigger> trigger);
  // False (and the capture ended as cancelled) when the capture's filter refuses this press.
  bool capture_may_proceed();

 private:
  struct RawTarget {
    std::shared_ptr<HotkeyController> controller;
    HotkeyTrigger trigger;
    bool trigger_down = false;
    bool chorded = false;
  };

  void raw_listener_main();
  void poll_pass(std::array<bool, 256>& table, bool& primed);
  void poll_key(std::array<bool, 256>& table, std::uint32_t code);
  bool guard_active() const;
  void trace(std::string_view line) const;

  Options options_;
  mutable std::mutex target_mu_;
  std::optional<RawTarget> raw_target_;
  std::atomic<bool> capture_armed_{false};
  std::mutex capture_mu_;
  CaptureEmit capture_emit_;
  CaptureFilter capture_filter_;
  std::once_flag started_;
  std::atomic<bool> stop_{false};
  std::optional<platform::Thread> thread_;  // engaged once started
};

// The command forms, for the command surface: both answer JSON null.
void start_hotkey_capture(RawListener& listener, CaptureEmit emit, CaptureFilter may_capture = {});
void cancel_hotkey_capture(RawListener& listener);

}  // namespace morvane::hotkey
