#include "devstack/desktop_rig.hpp"

#include <fstream>
#include <random>

#include <boost/asio/use_future.hpp>

#include "auth/auth.hpp"
#include "base/panic.hpp"
#include "core/dictation.hpp"
#include "core/events.hpp"
#include "framework/plugins.hpp"
#include "platform/beast/network.hpp"

namespace morvane::devstack {

namespace fsys = std::filesystem;

base::Status RecordingHost::deliver_event(std::string_view webview, std::string_view event, const json::Value& payload) {
  if (webview == core::overlay_label) {
    std::lock_guard lock(mu_);
    events_.push_back({std::chrono::steady_clock::now(), std::string(event), json::to_compact(payload)});
  }
  return inner_->deliver_event(webview, event, payload);
}

std::vector<TimedEvent> RecordingHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void RecordingHost::clear_events() {
  std::lock_guard lock(mu_);
  events_.clear();
}

DesktopRig::DesktopRig(RigOptions opts) : options(std::move(opts)) {
  std::random_device rd;
  root = fsys::temp_directory_path() / ("morvane-rig-" + std::to_string(rd()) + std::to_string(rd()));
  config_dir = root / "ai.morvane.deradez";
  fsys::create_directories(config_dir);
  if (options.settings_json) std::ofstream(config_dir / "settings.json", std::ios::binary) << *options.settings_json;

  desktop = std::make_shared<platform::sim::SimDesktop>();
  desktop->fill(platform);
  automation = std::make_shared<platform::sim::SimAutomation>(desktop);
  automation->fill(platform);
  hooks->attach(desktop);
  shell->set_roaming_app_data(root);
  if (!options.gateway_url.empty()) env->set(std::string(core::gateway_url_variable), options.gateway_url);
  if (!options.account_url.empty()) env->set(std::string(auth::account_url_variable), options.account_url);
  platform.env = env;
  platform.shell = shell;
  platform.credentials = credentials;
  platform.protect = std::make_shared<platform::sim::SimDataProtection>();
  platform.hooks = hooks;
  platform.shortcuts = shortcuts;
  platform.audio = audio;
  platform.net = platform::beast::make_network();

  if (options.microphone) {
    platform::sim::SimInputDevice mic;
    mic.name = std::string(microphone_name);
    mic.signal = *options.microphone;
    mic.pacing = options.pacing;
    audio->add_input(std::move(mic));
    audio->set_default_input(std::string(microphone_name));
  }
  platform::sim::SimOutputDevice speaker;
  speaker.name = "Högtalare";
  audio->add_output(std::move(speaker));
  audio->set_default_output("Högtalare");

  notepad_pid = desktop->add_process("C:\\Windows\\System32\\notepad.exe");
  notepad = desktop->add_window(notepad_pid, {.title = "Namnlös - Anteckningar", .class_name = "Notepad"});
  notepad_edit = desktop->add_control(notepad, {.class_name = "Edit"});
  desktop->focus(notepad_edit);

  host = std::make_shared<RecordingHost>(std::make_shared<framework::SimWindowHost>());
  framework::Builder builder;
  builder.plugin(std::make_unique<framework::GlobalShortcutPlugin>(shortcuts, &core::on_global_shortcut))
      .runtime_threads(options.workers, 4);
  auto built = builder.build(framework::Context{}, host);
  base::expect(built.has_value(), "the rig's application builds");
  app.emplace(std::move(*built));
  const auto& handle = app->handle();

  framework::WindowDefinition overlay;
  overlay.label = std::string(core::overlay_label);
  overlay.url = "overlay.html";
  overlay.visible = false;
  overlay.focus = false;
  overlay.focusable = false;
  base::expect(handle.create_window(overlay).has_value(), "the overlay window is created");

  auto loaded = core::load_app_state(handle, platform, options.clock);
  base::expect(loaded.has_value(), "the rig's controller loads");
  controller = std::move(*loaded);
  handle.manage(controller);
  if (options.token) {
    base::expect(auth::store_token(*controller->auth, auth::access_token_key, *options.token).has_value(),
                 "the token is stored");
  }
  if (options.install_hotkeys) {
    hotkeys = core::install_dictation_hotkeys(handle, controller);
    // A raw trigger is watched by the listener thread's hooks, which it installs on its own time.
    if (hotkeys->listener().current_raw_trigger()) eventually([&] { return hooks->keyboard_hook_installed(); });
  }

  loop_ = std::thread([this] { app->run([](const framework::AppHandle&, const framework::RunEvent&) {}); });
}

DesktopRig::~DesktopRig() {
  if (hotkeys) hotkeys->listener().configure_raw_listener(nullptr, std::nullopt);
  hotkeys.reset();
  // Wind every dictation down while the workers still run: a stream task left pending inside a
  // destroyed runtime takes its strand down with it. Its driver holds a controller reference
  // until the stream has ended, so the reference count tells when all of them are gone (the
  // rig and the state registry hold the other two). Sleepers on a manual clock are woken.
  if (controller && app) {
    auto done = asio::co_spawn(app->handle().runtime().executor(), core::reset_to_idle(controller), asio::use_future);
    done.wait_for(std::chrono::seconds(5));
    auto* manual = dynamic_cast<base::ManualClock*>(options.clock.get());
    eventually(
        [&] {
          if (manual) manual->advance(std::chrono::seconds(1));
          return controller.use_count() <= 2;
        },
        // On the real clock the transcription time-out may still sleep (with its reference)
        // long after its stream has ended.
        manual ? std::chrono::seconds(5) : std::chrono::seconds(1));
    // The stream task lets its event sender go a moment before its socket is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  if (app) app->handle().exit(0);
  if (loop_.joinable()) loop_.join();
  // Tasks asleep on a manual clock hold controller references inside the clock, which the
  // controller itself holds: with the workers stopped, hand every sleeper to its (stopped)
  // executor, where the application's end destroys it.
  if (app) app->handle().runtime().shutdown();
  if (auto* manual = dynamic_cast<base::ManualClock*>(options.clock.get())) manual->advance(std::chrono::hours(24));
  controller.reset();
  app.reset();
  std::error_code ec;
  fsys::remove_all(root, ec);
}

bool DesktopRig::eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> DesktopRig::states() const {
  std::vector<std::string> out;
  for (const auto& e : host->events())
    if (e.name == core::dictation_state_event) out.push_back(e.payload);
  return out;
}

std::vector<std::string> DesktopRig::state_changes() const {
  std::vector<std::string> out;
  for (auto& s : states()) {
    if (!out.empty() && out.back() == s) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool DesktopRig::saw_state(std::string_view compact) const {
  for (const auto& s : states())
    if (s == compact) return true;
  return false;
}

std::vector<std::string> DesktopRig::transcripts() const {
  std::vector<std::string> out;
  for (const auto& e : host->events())
    if (e.name == core::dictation_transcript_event) out.push_back(e.payload);
  return out;
}

bool DesktopRig::overlay_visible() const {
  auto w = host->sim().window(core::overlay_label);
  return w && w->visible;
}

std::size_t DesktopRig::pump_microphone(std::size_t buffers) { return audio->pump(microphone_name, buffers); }

}  // namespace morvane::devstack
