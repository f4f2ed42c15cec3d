#pragma once
// Segment injection and live text. Each final segment is injected by the first injector of the
// application's chain that succeeds, and remembered with the window it went to so that the
// gateway can ask for it to be taken back. Live text types partial transcripts as they arrive
// and corrects them in place. Every operation here blocks: run it as a job on the blocking pool,
// one at a time.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "injection/guard.hpp"
#include "injection/injectors.hpp"
#include "injection/profiles.hpp"
#include "platform/windows.hpp"

namespace morvane::injection {

inline constexpr std::string_view injection_log_target = "morvane_deradez_desktop::injection";

struct LastSegment {
  std::string text;      // as injected (UTF-8)
  std::string injector;  // the name of the injector that injected it
  // The control that had the keyboard focus when it was injected; a take-back is refused
  // anywhere else, so it never deletes characters of another application.
  platform::WindowHandle target = platform::no_window;
};

class InjectionState {
 public:
  InjectionState(std::vector<std::unique_ptr<Injector>> injectors, InjectionProfiles profiles,
                 InjectionPlatform platform);

  std::span<const std::unique_ptr<Injector>> injectors() const { return injectors_; }
  // The registered injector with exactly this name, or nullptr.
  Injector* injector(std::string_view name) const;
  const InjectionProfiles& profiles() const { return profiles_; }
  const InjectionPlatform& platform() const { return platform_; }

  // Forgets the live text without touching the target (a new dictation starts).
  void clear_live_text();
  std::string live_text() const;
  std::optional<LastSegment> last_segment() const;

  // The control that has the keyboard focus now (the foreground window's focused control, or
  // the foreground window itself); no_window when there is none.
  platform::WindowHandle current_target() const;

 private:
  friend struct InjectionAccess;
  std::vector<std::unique_ptr<Injector>> injectors_;
  InjectionProfiles profiles_;
  InjectionPlatform platform_;
  mutable std::mutex last_mu_;
  std::optional<LastSegment> last_;
  mutable std::mutex live_mu_;
  std::string live_;
  // The control the live text was typed into: its Backspaces go nowhere else.
  platform::WindowHandle live_target_ = platform::no_window;
};

// The three injectors, in the order "keystroke", "clipboard", "wmpaste", with the profiles; no
// last segment and no live text.
std::shared_ptr<InjectionState> register_injectors(InjectionProfiles profiles, InjectionPlatform platform);

struct SegmentOutcome {
  enum class Kind { injected, deleted };
  Kind kind;
  std::string injector;  // for injected: the name of the injector that succeeded
  friend bool operator==(const SegmentOutcome&, const SegmentOutcome&) = default;
};

// Injects a final segment into the focused application (after taking any live text back out of
// it), or, with `delete_last`, takes the last injected segment back out of the window it went to.
base::Result<SegmentOutcome> inject_segment(InjectionState& state, std::string_view process_name,
                                            std::string_view text, bool delete_last);

// Brings the live text in the target from what it holds to `partial`: Backspaces for what no
// longer matches, then the new rest typed. On a failure half-way the stored live text is what
// the target really holds, so later corrections remove the right number of characters.
base::Status update_live_text(InjectionState& state, std::string_view process_name, std::string_view partial);

}  // namespace morvane::injection
