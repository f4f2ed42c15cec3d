// The contract cases against the simulated desktop.

#include <map>

#include "contract/host.hpp"
#include "platform/sim/audio.hpp"
#include "platform/sim/autostart.hpp"
#include "platform/sim/credentials.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/hooks.hpp"
#include "platform/sim/protect.hpp"
#include "platform/sim/shell.hpp"
#include "platform/sim/single_instance.hpp"
#include "platform/sim/url_schemes.hpp"

namespace morvane::contract {
namespace {

namespace sim = platform::sim;

// Answers the contract from one in-memory desktop: the cases act through platform_, and the host's
// own methods read or drive the same shared simulation objects from the user's side. Nothing here
// waits.
class SimHost final : public ContractHost {
 public:
  SimHost() {
    // Runs first, so the assignments below have the last word; input, clipboard and windows are
    // not assigned here and have to come from this call.
    desktop_->fill(platform_);
    platform_.credentials = std::make_shared<sim::SimCredentialStore>();
    platform_.protect = std::make_shared<sim::SimDataProtection>();
    platform_.shell = std::make_shared<sim::SimShell>();
    platform_.autostart = std::make_shared<sim::SimAutostart>();
    platform_.single_instance = std::make_shared<sim::SimSingleInstance>(session_);
    platform_.url_schemes = std::make_shared<sim::SimUrlSchemes>("/opt/Morvane Deradez/morvane");
    // Ties the hooks to the desktop that receives the input; without it they would belong to no
    // desktop the cases type into.
    hooks_->attach(desktop_);
    platform_.hooks = hooks_;
    platform_.shortcuts = shortcuts_;
    auto audio = std::make_shared<sim::SimAudio>();
    sim::SimInputDevice mic;
    mic.name = "Mikrofon";
    // Uses the shared tone constants, so a case can compare what it captures with the same
    // frequency and amplitude.
    mic.signal = sim::SimSignal::sine(test_tone_hz, static_cast<float>(test_tone_amplitude), 48000.0);
    mic.pacing = sim::SimPacing::real_time;
    audio->add_input(std::move(mic));
    sim::SimOutputDevice speaker;
    speaker.name = "Högtalare";
    audio->add_output(std::move(speaker));
    // Defaults are chosen by name, so these strings must match the names given to the devices
    // above.
    audio->set_default_input("Mikrofon");
    audio->set_default_output("Högtalare");
    platform_.audio = audio;
  }

  platform::Platform& platform() override { return platform_; }

  base::Result<Target> open_target(std::string_view title) override {
    Target t;
    t.image_name = "target.exe";
    t.pid = desktop_->add_process(R"(C:\Program Files\Contract\target.exe)");
    t.title = std::string(title);
    // Built from the outside in, as each step needs the handle before it: the process id for the
    // window, the window for the edit control, the control for the focus.
    t.window = desktop_->add_window(t.pid, {.title = t.title, .class_name = "ContractTarget"});
    t.edit = desktop_->add_control(t.window, {.class_name = "Edit"});
    desktop_->focus(t.edit);
    return t;
  }
  // Ignores the expected text and returns what the control holds now, so a mismatch shows at once
  // instead of after a timeout.
  std::string wait_for_text(const Target& t, std::string_view) override { return desktop_->text_of(t.edit); }
  bool wait_for_visible(const Target& t, bool) override { return desktop_->is_visible(t.window); }
  void close_target(const Target& t) override { desktop_->close_window(t.window); }

  std::optional<platform::Bytes> clipboard_format(std::string_view name) override {
    return desktop_->clipboard_custom(name);
  }

  void put_clipboard_picture() override { desktop_->put_clipboard_image(); }

  // Shares session_ with the platform's own instance facility, which is how the second one can
  // find an id claimed by the first; a session of its own would let both claims succeed.
  std::unique_ptr<platform::SingleInstance> other_launch() override {
    return std::make_unique<sim::SimSingleInstance>(session_);
  }

  void user_shortcut(const platform::Shortcut& s, bool up) override {
    if (up) shortcuts_->release(s);
    else shortcuts_->press(s);
  }
  // Asks once, without retrying, so whatever the condition looks for must have happened before the
  // call.
  bool eventually(const std::function<bool()>& done) override { return done(); }

 private:
  std::shared_ptr<sim::SimDesktop> desktop_ = std::make_shared<sim::SimDesktop>();
  std::shared_ptr<sim::SimInputHooks> hooks_ = std::make_shared<sim::SimInputHooks>();
  // Kept under its simulation type as well as in platform_, because user_shortcut needs press and
  // release.
  std::shared_ptr<sim::SimGlobalShortcuts> shortcuts_ = std::make_shared<sim::SimGlobalShortcuts>();
  std::shared_ptr<sim::SimSession> session_ = std::make_shared<sim::SimSession>();
  platform::Platform platform_;
};

}  // namespace

// A new host for each case, so no window, credential or registration carries over to the next.
std::unique_ptr<ContractHost> make_host() { return std::make_unique<SimHost>(); }

}  // namespace morvane::contract
