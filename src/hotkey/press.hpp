#pragma once
// Push, toggle and hands-free dictation from one hotkey's presses and releases.
//
// Push: hold to dictate, let go to stop; a short tap followed quickly by a second press locks
// the dictation on (hands-free) until the next press. Toggle: every press starts or stops.
// The handlers run on the thread that delivers input, so they only take one short lock,
// write a few fields and spawn at most one detached task; the dictation work happens there.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "settings/settings.hpp"

namespace morvane::hotkey {

using HotkeyMode = settings::HotkeyMode;

// A release within this time of its press is a tap; a second press within this time of a tap
// locks the dictation hands-free.
inline constexpr std::chrono::milliseconds tap_window{400};

struct HotkeyPressState {
  std::optional<base::SteadyTime> pressed_at;  // latest accepted press
  std::uint64_t tap_generation = 0;             // names the latest tap wait
  bool key_down = false;                        // the hotkey is held
  bool locked = false;                          // hands-free (push mode only)
  bool tap_pending = false;                     // a short release waits for a second press
};

// The press bookkeeping under its own lock. The lock is held only for a few reads and writes,
// never across a wait, an await or a spawn.
struct PressStateCell {
  std::mutex mutex;
  HotkeyPressState state;
};

// What the hotkey rules need of the dictation controller.
class HotkeyController {
 public:
  virtual ~HotkeyController() = default;

  virtual PressStateCell& press_state() = 0;
  // The monotonic clock hotkey timing runs on, and the runtime the rules' tasks are spawned on.
  virtual base::Clock& clock() = 0;
  virtual base::Runtime& runtime() = 0;

  // A session is running (also while a stopped one is still being transcribed).
  virtual bool is_active() const = 0;
  virtual bool is_paused() const = 0;
  // The mode setting as it stands now (read under the settings lock).
  virtual HotkeyMode hotkey_mode() const = 0;

  virtual Task<void> start_dictation() = 0;
  virtual Task<void> stop_dictation() = 0;
  // Stops when active at the moment it runs, else starts.
  virtual Task<void> toggle_dictation() = 0;
  // Cancels a dictation in progress at once.
  virtual Task<void> reset_to_idle() = 0;
};

// The hotkey went down / up. Never waits for the dictation.
void on_hotkey_press(std::shared_ptr<HotkeyController> controller, HotkeyMode mode);
void on_hotkey_release(std::shared_ptr<HotkeyController> controller, HotkeyMode mode);

// Spawned by a short release: waits out the tap window, then stops unless a second press (or
// anything else that voids generation `g`) came first.
Task<void> tap_release_check(std::shared_ptr<HotkeyController> controller, std::uint64_t g);

// Forgets every press: after a change of the hotkey, the mode, live text or the microphone.
void trigger_reset(PressStateCell& cell);
// Ends a hands-free lock and a pending tap: when a session finishes or is reset.
void clear_hands_free(PressStateCell& cell);

}  // namespace morvane::hotkey
