#pragma once
// A whole desktop application on the simulated desktop, wired as the program wires it: the
// framework application with its global-shortcut plugin and event loop, the shared controller
// loaded from a fresh configuration folder, the dictation hotkeys on the simulated hooks, a
// notepad with the focus, a microphone, the credential vault, the environment and the real
// network. Only what Windows alone has is simulated. Used by the tests, the benchmark and the
// demo.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "core/controller.hpp"
#include "core/hotkeys.hpp"
#include "framework/app.hpp"
#include "framework/sim/host.hpp"
#include "platform/sim/audio.hpp"
#include "platform/sim/automation.hpp"
#include "platform/sim/credentials.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/env.hpp"
#include "platform/sim/hooks.hpp"
#include "platform/sim/protect.hpp"
#include "platform/sim/shell.hpp"

namespace morvane::devstack {

struct RigOptions {
  std::shared_ptr<base::Clock> clock = base::system_clock();
  // settings.json as written before the controller is loaded; none: no file.
  std::optional<std::string> settings_json = R"({"sounds": false})";
  // The microphone "Mikrofon"; none: a desktop without any microphone.
  std::optional<platform::sim::SimSignal> microphone = platform::sim::SimSignal::sine(440.0, 0.3f, 48000.0);
  platform::sim::SimPacing pacing = platform::sim::SimPacing::manual;
  std::optional<std::string> token;     // stored in the credential vault before loading
  std::string gateway_url;              // MORVANE_GATEWAY_URL when not empty
  std::string account_url;              // MORVANE_ACCOUNT_URL when not empty
  std::size_t workers = 2;
  bool install_hotkeys = true;
};

struct TimedEvent {
  std::chrono::steady_clock::time_point at;  // real time of delivery
  std::string name;
  std::string payload;  // compact JSON
};

// The window host of the simulated desktop, noting when each event reached the overlay's page.
class RecordingHost final : public framework::WindowHost {
 public:
  explicit RecordingHost(std::shared_ptr<framework::SimWindowHost> inner) : inner_(std::move(inner)) {}
  void attach(framework::HostSink sink) override { inner_->attach(std::move(sink)); }
  void set_default_icon(const framework::Image& icon) override { inner_->set_default_icon(icon); }
  base::Status create_window(const framework::WindowDefinition& def) override { return inner_->create_window(def); }
  base::Status add_webview(std::string_view w, const framework::WebViewDefinition& def) override {
    return inner_->add_webview(w, def);
  }
  base::Status close_window(std::string_view l) override { return inner_->close_window(l); }
  base::Status show(std::string_view l) override { return inner_->show(l); }
  base::Status hide(std::string_view l) override { return inner_->hide(l); }
  base::Status set_focus(std::string_view l) override { return inner_->set_focus(l); }
  base::Status unminimize(std::string_view l) override { return inner_->unminimize(l); }
  base::Status maximize(std::string_view l) override { return inner_->maximize(l); }
  base::Status set_position(std::string_view l, framework::LogicalPosition p) override { return inner_->set_position(l, p); }
  base::Status set_size(std::string_view l, framework::LogicalSize s) override { return inner_->set_size(l, s); }
  base::Status set_ignore_cursor_events(std::string_view l, bool i) override { return inner_->set_ignore_cursor_events(l, i); }
  base::Result<framework::Monitor> current_monitor(std::string_view l) override { return inner_->current_monitor(l); }
  base::Result<bool> is_visible(std::string_view l) override { return inner_->is_visible(l); }
  base::Status eval(std::string_view w, std::string_view s) override { return inner_->eval(w, s); }
  base::Status navigate(std::string_view w, std::string_view u) override { return inner_->navigate(w, u); }
  base::Status reload(std::string_view w) override { return inner_->reload(w); }
  base::Result<std::string> url(std::string_view w) override { return inner_->url(w); }
  bool runs_pages() const override { return inner_->runs_pages(); }
  base::Status deliver_event(std::string_view webview, std::string_view event, const json::Value& payload) override;
  std::vector<std::string> window_labels() override { return inner_->window_labels(); }
  std::vector<std::string> webview_labels(std::string_view w) override { return inner_->webview_labels(w); }
  std::optional<std::string> window_of(std::string_view w) override { return inner_->window_of(w); }
  void loop_started() override { inner_->loop_started(); }
  void loop_ended() override { inner_->loop_ended(); }

  framework::SimWindowHost& sim() { return *inner_; }
  std::vector<TimedEvent> events() const;
  void clear_events();

 private:
  std::shared_ptr<framework::SimWindowHost> inner_;
  mutable std::mutex mu_;
  std::vector<TimedEvent> events_;
};

class DesktopRig {
 public:
  explicit DesktopRig(RigOptions options = {});
  ~DesktopRig();
  DesktopRig(const DesktopRig&) = delete;
  DesktopRig& operator=(const DesktopRig&) = delete;

  // Polls (real time) until `pred` holds; false after `timeout`.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The "dictation://state" payloads so far, compact.
  std::vector<std::string> states() const;
  // The same without the repeated "listening" level events of the forwarder (state changes).
  std::vector<std::string> state_changes() const;
  bool saw_state(std::string_view compact) const;
  std::vector<std::string> transcripts() const;
  std::string notepad_text() const { return desktop->text_of(notepad_edit); }
  bool overlay_visible() const;
  // Delivers every buffer of the microphone that is due (manual pacing only).
  std::size_t pump_microphone(std::size_t buffers);

  RigOptions options;
  std::filesystem::path root, config_dir;
  std::shared_ptr<platform::sim::SimDesktop> desktop;
  std::shared_ptr<platform::sim::SimInputHooks> hooks = std::make_shared<platform::sim::SimInputHooks>();
  std::shared_ptr<platform::sim::SimGlobalShortcuts> shortcuts = std::make_shared<platform::sim::SimGlobalShortcuts>();
  std::shared_ptr<platform::sim::SimAudio> audio = std::make_shared<platform::sim::SimAudio>();
  std::shared_ptr<platform::sim::SimCredentialStore> credentials = std::make_shared<platform::sim::SimCredentialStore>();
  std::shared_ptr<platform::sim::SimEnvironment> env = std::make_shared<platform::sim::SimEnvironment>();
  std::shared_ptr<platform::sim::SimShell> shell = std::make_shared<platform::sim::SimShell>();
  // UI Automation of the desktop's windows (record systems are added by whoever needs them).
  std::shared_ptr<platform::sim::SimAutomation> automation;
  platform::Platform platform;
  std::shared_ptr<RecordingHost> host;
  std::optional<framework::App> app;
  std::shared_ptr<core::DictationController> controller;
  std::shared_ptr<core::DictationHotkeys> hotkeys;
  std::uint32_t notepad_pid = 0;
  platform::WindowHandle notepad = platform::no_window;
  platform::WindowHandle notepad_edit = platform::no_window;

  static constexpr std::string_view microphone_name = "Mikrofon";

 private:
  std::thread loop_;
};

}  // namespace morvane::devstack
