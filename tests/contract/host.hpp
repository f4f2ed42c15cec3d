#pragma once
// The contract cases are written once and run against every backend: the simulated desktop on
// Linux and Win32 under Wine. A backend gives them a ContractHost: its platform bundle plus the
// few things only a test needs (a target application with an edit control, reading that control
// back, pressing an accelerator as the user would).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/credentials.hpp"
#include "platform/hooks.hpp"
#include "platform/platform.hpp"
#include "platform/single_instance.hpp"
#include "platform/windows.hpp"

namespace morvane::contract {

// A top-level window of another process, holding one edit control that has the keyboard focus.
struct Target {
  std::uint32_t pid = 0;
  platform::WindowHandle window = platform::no_window;
  platform::WindowHandle edit = platform::no_window;
  std::string title;
  std::string image_name;  // the file name of the process's executable
};

// What a backend may be unable to show; the cases skip with the host's reason.
enum class Capability : std::uint8_t {
  other_process_focus,  // GetGUIThreadInfo naming another process's focused control
  microphone,           // a default capture device that hears the host's test tone
};

// What the host's default microphone hears while a case runs: a steady tone.
inline constexpr double test_tone_hz = 440.0;
inline constexpr double test_tone_amplitude = 0.5;

class ContractHost {
 public:
  virtual ~ContractHost() = default;

  // The backend's facilities; each member the cases use is set.
  virtual platform::Platform& platform() = 0;

  // Starts a target application and brings it to the foreground with its edit control focused.
  virtual base::Result<Target> open_target(std::string_view title) = 0;
  // The edit control's text. Input reaches a real application a moment later, so this waits
  // (briefly) until the text equals `expected` and returns what it holds then.
  virtual std::string wait_for_text(const Target& target, std::string_view expected) = 0;
  // Waits (briefly) until the window's visibility is `visible`; returns the visibility then.
  virtual bool wait_for_visible(const Target& target, bool visible) = 0;
  virtual void close_target(const Target& target) = 0;

  // The data of a registered clipboard format beside the text, nullopt when absent.
  virtual std::optional<platform::Bytes> clipboard_format(std::string_view name) = 0;
  // Another program copies a picture (and nothing else).
  virtual void put_clipboard_picture() = 0;

  // A second instance facility of the same user session (as a later launch would have).
  virtual std::unique_ptr<platform::SingleInstance> other_launch() = 0;

  // The user presses (or lets go of) an accelerator's keys.
  virtual void user_shortcut(const platform::Shortcut& shortcut, bool up) = 0;
  // Runs `done` until it is true or a short while passed (events of a real desktop arrive on
  // threads of their own); returns its last answer.
  virtual bool eventually(const std::function<bool()>& done) = 0;

  // Empty when the capability can be checked here; otherwise why not.
  virtual std::string unsupported(Capability) const { return {}; }
};

// Made once per case; defined by each backend's host file.
std::unique_ptr<ContractHost> make_host();

class Contract : public ::testing::Test {
 protected:
  void SetUp() override { host_ = make_host(); }
  void TearDown() override {
    for (const auto& t : targets_) host_->close_target(t);
    host_.reset();
  }
  platform::Platform& p() { return host_->platform(); }
  // A target closed again after the case.
  Target target(std::string_view title) {
    auto t = host_->open_target(title);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().full());
    if (!t) return {};
    targets_.push_back(*t);
    return *t;
  }

  std::unique_ptr<ContractHost> host_;
  std::vector<Target> targets_;
};

// A name no earlier run and no other case used (credentials, registry values, instance slots
// outlive a run on a real system).
std::string unique_name(std::string_view prefix);

}  // namespace morvane::contract
