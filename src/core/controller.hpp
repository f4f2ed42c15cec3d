#pragma once
// The one shared application state of a run, built once at setup and shared by reference count
// with every command, handler, task and thread. Every field that changes has its own lock or is
// atomic; the controller itself is never locked as a whole.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "audio/capture.hpp"
#include "audio/pipeline.hpp"
#include "auth/auth.hpp"
#include "auth/sync.hpp"
#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "core/mic_preview.hpp"
#include "core/session.hpp"
#include "framework/app.hpp"
#include "framework/menu.hpp"
#include "hotkey/debug_log.hpp"
#include "hotkey/press.hpp"
#include "injection/injection.hpp"
#include "platform/hooks.hpp"
#include "platform/platform.hpp"
#include "settings/settings.hpp"

namespace morvane::core {

inline constexpr std::string_view core_state_parameter = "core";

using auth::SyncClient;

// A value under a plain mutex, held only for a short copy or swap.
template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value{};
};

// The settings behind a reader-writer lock; readers take copies.
struct SettingsCell {
  mutable std::shared_mutex lock;
  settings::Settings value;
};

// The session slot: an asynchronous mutex (held across awaits) over the optional session.
struct SessionSlot {
  base::AsyncMutex mutex;
  std::optional<DictationSession> value;
};

// It is also what the hotkey rules drive: the HotkeyController operations run the dictation
// operations of core/dictation.hpp on this controller.
class DictationController : public hotkey::HotkeyController,
                            public std::enable_shared_from_this<DictationController> {
 public:
  DictationController(framework::AppHandle app, std::filesystem::path settings_path,
                      std::unique_ptr<auth::AuthState> auth, SyncClient sync,
                      std::shared_ptr<injection::InjectionState> injection, audio::GainCell microphone_gain,
                      settings::Settings settings);
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

  // A copy of the current settings, taken under the read lock.
  settings::Settings clone_current_settings() const;

  // hotkey::HotkeyController
  hotkey::PressStateCell& press_state() override { return hotkey_press; }
  base::Clock& clock() override { return *shared_clock; }
  base::Runtime& runtime() override { return app.runtime(); }
  bool is_active() const override { return active.load(); }
  bool is_paused() const override { return paused.load(); }
  hotkey::HotkeyMode hotkey_mode() const override;
  Task<void> start_dictation() override;
  Task<void> stop_dictation() override;
  Task<void> toggle_dictation() override;
  Task<void> reset_to_idle() override;

  framework::AppHandle app;
  const std::filesystem::path settings_path;
  const std::unique_ptr<auth::AuthState> auth;
  const SyncClient sync;
  const std::shared_ptr<injection::InjectionState> injection;
  const audio::GainCell microphone_gain;
  SettingsCell settings;
  SessionSlot session;
  std::atomic<std::uint64_t> generation{0};
  hotkey::PressStateCell hotkey_press;
  Locked<std::optional<framework::MenuItem>> pause_item;
  MicPreviewSlot mic_preview;
  std::atomic<bool> active{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> learn_overlay{false};
  std::atomic<bool> overlay_visible{false};
  // Held over deciding, sending and applying each "dictation://state" (and the overlay's
  // visibility with it), so they reach the page and the window in one order. Recursive: an
  // emit may run an in-process listener that emits again.
  std::recursive_mutex state_emit_mu;

  // What the dictation road runs on, set by load_app_state before the controller is shared:
  // the platform (foreground window, microphones, environment, network), the clock of every
  // delayed task and deadline, the hotkey diagnostic log (may be null), and the built-in
  // gateway endpoint.
  platform::Platform platform;
  std::shared_ptr<base::Clock> shared_clock = base::system_clock();
  std::shared_ptr<hotkey::DebugLog> debug_log;
  std::string builtin_gateway_url;

  // Uploads a settings record to the account service (upload_settings, installed by
  // load_app_state; empty: no upload at all). push_settings hands it the record in force when it
  // runs, holding the settings list's sync lock.
  using SettingsUploader = std::function<Task<void>(std::shared_ptr<DictationController>, settings::Settings)>;
  Locked<SettingsUploader> settings_uploader;
};

// Reads and normalises settings.json, prepares the account state and the sync client, loads the
// injection profiles and registers the injectors. Fails only when the configuration folder is
// unavailable ("no platform config directory"); every unreadable or invalid file falls back to
// its defaults.
base::Result<std::shared_ptr<DictationController>> load_app_state(
    framework::AppHandle app, const platform::Platform& platform,
    std::shared_ptr<base::Clock> clock = base::system_clock());

// The settings a settings.json text gives: parsed, or every default when it does not parse;
// then normalised.
settings::Settings load_settings_text(const base::Result<std::string>& text);

}  // namespace morvane::core
