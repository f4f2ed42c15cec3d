#include "injection/injection.hpp"

#include <utility>

#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "platform/windows.hpp"

namespace morvane::injection {

namespace {

// The first `n` scalar values of a valid UTF-8 text.
std::string_view scalar_prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    if (!unicode::decode_next(text, pos)) break;
  }
  return text.substr(0, pos);
}

// How many scalar values two texts share at their start.
std::size_t common_prefix_scalars(std::string_view a, std::string_view b) {
  std::size_t pa = 0, pb = 0, count = 0;
  while (pa < a.size() && pb < b.size()) {
    auto ca = unicode::decode_next(a, pa);
    auto cb = unicode::decode_next(b, pb);
    if (!ca || !cb || *ca != *cb) break;
    ++count;
  }
  return count;
}

// Takes `count` characters back one Backspace at a time, so that after a failure the caller
// knows how many really went. Returns how many were deleted and the error, if any.
std::pair<std::size_t, base::Status> delete_counted(Injector& injector, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (auto r = injector.delete_chars(1); !r) return {i, r};
  }
  return {count, {}};
}

// Live text as it stands in the target after `deleted` of its last characters went.
void drop_scalars(std::string& live, std::size_t deleted) {
  const std::size_t total = unicode::count_scalars(live);
  live.resize(scalar_prefix(live, total - std::min(deleted, total)).size());
}

}  // namespace

InjectionState::InjectionState(std::vector<std::unique_ptr<Injector>> injectors, InjectionProfiles profiles,
                               InjectionPlatform platform)
    : injectors_(std::move(injectors)), profiles_(std::move(profiles)), platform_(std::move(platform)) {}

Injector* InjectionState::injector(std::string_view name) const {
  for (const auto& candidate : injectors_) {
    if (candidate->name() == name) return candidate.get();
  }
  return nullptr;
}

void InjectionState::clear_live_text() {
  std::lock_guard lock(live_mu_);
  live_.clear();
}

std::string InjectionState::live_text() const {
  std::lock_guard lock(live_mu_);
  return live_;
}

std::optional<LastSegment> InjectionState::last_segment() const {
  std::lock_guard lock(last_mu_);
  return last_;
}

platform::WindowHandle InjectionState::current_target() const {
  if (!platform_.windows) return platform::no_window;
  const auto& windows = *platform_.windows;
  auto foreground = windows.foreground_window();
  if (!foreground || *foreground == platform::no_window) return platform::no_window;
  if (auto thread = windows.window_thread(*foreground)) {
    if (auto info = windows.gui_thread_focus(thread->thread_id)) {
      if (info->focus != platform::no_window) return info->focus;
      if (info->active != platform::no_window) return info->active;
    }
  }
  return *foreground;
}

struct InjectionAccess {
  static std::optional<LastSegment> take_last(InjectionState& s) {
    std::lock_guard lock(s.last_mu_);
    return std::exchange(s.last_, std::nullopt);
  }
  static void set_last(InjectionState& s, LastSegment segment) {
    std::lock_guard lock(s.last_mu_);
    s.last_ = std::move(segment);
  }

  // Live text left in a control that no longer has the focus stays where it is: its Backspaces
  // would delete the new control's own text. What comes next starts a new segment. Returns
  // whether the live text was given up. Called with live_mu_ held.
  static bool let_go_of_moved_live(InjectionState& s, platform::WindowHandle now, std::string_view what) {
    if (s.live_.empty() || now == s.live_target_) return false;
    log::info(injection_log_target,
              fmt::format("the focus has moved away from the window of the live text; {}", what),
              {{"chars", unicode::count_scalars(s.live_)}});
    s.live_.clear();
    return true;
  }

  // Takes the live text back out of the target before a final segment goes in.
  static base::Status clear_live_from_target(InjectionState& s, std::string_view process_name) {
    auto scope = begin_synthetic_input(*s.platform_.clock);
    std::lock_guard lock(s.live_mu_);
    if (s.live_.empty()) return {};
    if (let_go_of_moved_live(s, s.current_target(), "typing the final as a new segment")) return {};
    auto injector = select_injector(s.injectors(), s.profiles_, process_name);
    if (!injector) return std::unexpected(injector.error());
    auto [deleted, status] = delete_counted(**injector, unicode::count_scalars(s.live_));
    drop_scalars(s.live_, deleted);
    return status;
  }

  static base::Status update_live(InjectionState& s, std::string_view process_name, std::string_view partial) {
    auto scope = begin_synthetic_input(*s.platform_.clock);
    std::lock_guard lock(s.live_mu_);
    const platform::WindowHandle now = s.current_target();
    let_go_of_moved_live(s, now, "typing the live text anew here");
    if (s.live_.empty()) s.live_target_ = now;
    const std::size_t kept = common_prefix_scalars(s.live_, partial);
    const std::string_view kept_text = scalar_prefix(partial, kept);
    const std::string_view suffix = partial.substr(kept_text.size());
    auto injector = select_injector(s.injectors(), s.profiles_, process_name);
    if (!injector) return std::unexpected(injector.error());

    const std::size_t live_count = unicode::count_scalars(s.live_);
    if (live_count > kept) {
      auto [deleted, status] = delete_counted(**injector, live_count - kept);
      drop_scalars(s.live_, deleted);
      if (!status) return status;
    }
    // The rest goes in bit by bit (the same parts keystroke types as one batch each), so a
    // failure leaves the live text equal to what arrived.
    for (const KeystrokePart& part : split_for_keystrokes(suffix)) {
      const std::string_view chunk = part.kind == KeystrokePart::Kind::text ? std::string_view(part.text)
                                     : part.kind == KeystrokePart::Kind::tab ? std::string_view("\t")
                                                                             : std::string_view("\n");
      if (auto r = (*injector)->inject(chunk); !r) return r;
      s.live_ += chunk;
    }
    return {};
  }
};

std::shared_ptr<InjectionState> register_injectors(InjectionProfiles profiles, InjectionPlatform platform) {
  std::vector<std::unique_ptr<Injector>> injectors;
  injectors.push_back(make_keystroke_injector(platform));
  injectors.push_back(make_clipboard_injector(platform));
  injectors.push_back(make_wmpaste_injector(platform));
  return std::make_shared<InjectionState>(std::move(injectors), std::move(profiles), std::move(platform));
}

base::Result<SegmentOutcome> inject_segment(InjectionState& state, std::string_view process_name,
                                            std::string_view text, bool delete_last) {
  auto scope = begin_synthetic_input(*state.platform().clock);

  if (delete_last) {
    auto record = InjectionAccess::take_last(state);
    if (!record) return SegmentOutcome{SegmentOutcome::Kind::deleted, {}};
    Injector* injector = state.injector(record->injector);
    if (!injector) return base::failf("unknown injector: {}", record->injector);
    // The Backspaces go wherever the focus is now: refuse unless that is where the segment went.
    if (state.current_target() != record->target) {
      return base::fail("the focus has moved away from the window of the last segment; not taking it back");
    }
    if (auto r = injector->delete_chars(unicode::count_scalars(record->text)); !r) return std::unexpected(r.error());
    log::debug(injection_log_target, "deleted last segment", {{"method", injector->name()}});
    return SegmentOutcome{SegmentOutcome::Kind::deleted, {}};
  }

  if (auto r = InjectionAccess::clear_live_from_target(state, process_name); !r) return std::unexpected(r.error());

  std::vector<std::string> notes;
  for (Injector* injector : injector_chain_for(state.injectors(), state.profiles(), process_name)) {
    // The target is noted before the text goes in: a paste may move the focus on.
    const platform::WindowHandle target = state.current_target();
    if (auto r = injector->inject(text); !r) {
      notes.push_back(fmt::format("{}: {}", injector->name(), r.error()));
      continue;
    }
    InjectionAccess::set_last(state, LastSegment{std::string(text), std::string(injector->name()), target});
    log::debug(injection_log_target, "injected final segment",
               {{"method", injector->name()}, {"chars", unicode::count_scalars(text)}});
    return SegmentOutcome{SegmentOutcome::Kind::injected, std::string(injector->name())};
  }
  return base::failf("all injection methods failed: {}", fmt::join(notes, "; "));
}

base::Status update_live_text(InjectionState& state, std::string_view process_name, std::string_view partial) {
  return InjectionAccess::update_live(state, process_name, partial);
}

}  // namespace morvane::injection
