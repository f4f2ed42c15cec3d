/*
 * Runs one guided session at a time in which the user's focus changes teach the program where each
 * heading's field is. Starting claims a global slot under a mutex and launches the body on its own
 * thread; skip and stop only set atomic flags that the polling loop reads. The loop runs as
 * watched work that can be given up if a UI Automation call hangs, so it owns copies of its data.
 * Progress goes through one publishing function, and publishing an inactive status is also what
 * frees the slot.
 */
#include "ehr/learn.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/unicode.hpp"
#include "ehr/fieldmap.hpp"
#include "ehr/profiles.hpp"
#include "ehr/transfer.hpp"
#include "ehr/walk.hpp"
#include "ehr/watched.hpp"
#include "ehr/window.hpp"
#include "platform/windows.hpp"

namespace morvane::ehr {

namespace {

namespace pc = platform::control_type;

// mu guards both other members. A non-null slot means a session is running, while last survives
// the session so that its outcome can still be asked for.
struct LearnState {
  std::mutex mu;
  std::shared_ptr<LearnSession> slot;
  std::optional<LearnStatus> last;
};

LearnState& learn_state() {
  static LearnState s;
  return s;
}

// Freeing the slot and storing the status happen under one lock, so no caller sees a finished
// status while this session still holds the slot.
void set_learn_status(const LearnEnv& env, const LearnStatus& status) {
  {
    LearnState& s = learn_state();
    std::lock_guard lock(s.mu);
    if (!status.active) s.slot.reset();
    s.last = status;
  }
  // Called after the lock is released, so the callback may itself ask for the last status without
  // deadlocking on the mutex.
  if (env.published) env.published(status);
}

// pid is 0 when the owner of the window could not be found.
struct KeptWindow {
  platform::WindowHandle window;
  std::uint32_t pid;
};

// A failed call and the absence of a focused element both give nullopt.
std::optional<platform::RuntimeId> focused_runtime_id(platform::UiAutomation& automation) {
  auto focused = automation.focused_element();
  if (!focused || !*focused) return std::nullopt;
  auto id = (*focused)->runtime_id();
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace

json::Value write_learn_status(const LearnStatus& status) {
  json::Value out = json::Value::object();
  out.push("active", status.active);
  out.push("ehr", status.ehr);
  out.push("displayName", status.display_name);
  json::Value headings = json::Value::array();
  for (const std::string& h : status.headings) headings.push_back(h);
  out.push("headings", std::move(headings));
  out.push("index", status.index);
  out.push("learned", status.learned);
  if (status.error) out.push("error", *status.error);
  return out;
}

base::Status ehr_learn_start(LearnEnv env, std::string ehr, std::vector<std::string> headings) {
  auto session = std::make_shared<LearnSession>();
  {
    LearnState& s = learn_state();
    std::lock_guard lock(s.mu);
    // Testing and filling the slot under the same lock keeps two simultaneous starts from both
    // succeeding.
    if (s.slot) return base::fail(std::string(learn_running_text));
    s.slot = session;
  }
  // The body outlives this call and must be copyable to fit in a std::function, so the environment
  // is shared instead of referenced.
  auto shared_env = std::make_shared<LearnEnv>(std::move(env));
  auto body = [shared_env, ehr = std::move(ehr), headings = std::move(headings), session] {
    base::catch_panics([&] { learn_ehr_fields(*shared_env, ehr, headings, session); });
  };
  bool started = false;
  if (shared_env->start_thread) {
    started = shared_env->start_thread(std::move(body));
  } else {
    try {
      std::thread(std::move(body)).detach();
      started = true;
    } catch (const std::system_error&) {
      started = false;
    }
  }
  if (!started) {
    // Left in the slot, a session that never runs would refuse every later start.
    LearnState& s = learn_state();
    std::lock_guard lock(s.mu);
    // Compares with the own session, so a slot that has meanwhile passed to another one is left
    // alone.
    if (s.slot == session) s.slot.reset();
    return base::fail(std::string(learn_thread_failed_text));
  }
  return {};
}

void ehr_learn_skip() {
  LearnState& s = learn_state();
  std::lock_guard lock(s.mu);
  // Without a session the request is dropped; it is not kept for the next one.
  if (s.slot) s.slot->skip.store(true);
}

void ehr_learn_stop() {
  LearnState& s = learn_state();
  std::lock_guard lock(s.mu);
  if (s.slot) s.slot->stop.store(true);
}

std::optional<LearnStatus> last_learn_status() {
  LearnState& s = learn_state();
  std::lock_guard lock(s.mu);
  return s.last;
}

bool learn_session_running() {
  LearnState& s = learn_state();
  std::lock_guard lock(s.mu);
  return s.slot != nullptr;
}

// Blocks until the session is over. An unknown system id skips the watched work and goes straight
// to emptying the slot at the end.
void learn_ehr_fields(const LearnEnv& env, const std::string& system, const std::vector<std::string>& headings,
                      const std::shared_ptr<LearnSession>& session) {
  const platform::Platform& p = env.platform;
  const ProfilesFile& profiles = ehr_profiles(*p.shell);
  const EhrSystem* profile = nullptr;
  for (const EhrSystem& s : profiles.systems) {
    if (s.id == system) {
      profile = &s;
      break;
    }
  }

  if (profile) {
    // The work may outlive this thread when a call hangs: it holds copies of what it uses.
    // What the session last told the page, for the answer when it has to be given up.
    struct Told {
      std::mutex mu;
      LearnStatus status;
    };
    // Shared between this thread and the work, so it stays valid for whichever of them finishes
    // last.
    auto told = std::make_shared<Told>();
    told->status = {.active = true, .ehr = profile->id, .display_name = profile->display_name, .headings = headings};
    std::function<bool(platform::Automation&, const CallWatch&)> work =
        [env, profiles, profile = *profile, headings, session, told](platform::Automation& uia, const CallWatch& watch) {
          base::Clock& clock = *env.clock;
          const platform::Platform& p = env.platform;
          // A session given up on tells nothing more and learns nothing more.
          const auto tell = [&](const LearnStatus& status) {
            // Once given up, the calling thread publishes the closing status itself; a late one
            // from here could overwrite it or free the slot of a newer session.
            if (watch.given_up()) return;
            {
              std::lock_guard lock(told->mu);
              told->status = status;
            }
            set_learn_status(env, status);
          };
          LearnStatus status{
              .active = true, .ehr = profile.id, .display_name = profile.display_name, .headings = headings};
          std::vector<KeptWindow> kept;
          // Remote windows are left out because their fields cannot be learned through UI
          // Automation on this computer.
          for (const EhrWindow& w : find_ehr_window(*p.windows, profiles)) {
            if (w.system->id != profile.id) continue;
            if (w.remote) continue;
            auto thread = p.windows->window_thread(w.window);
            kept.push_back({w.window, thread ? thread->process_id : 0});
          }
          auto client = start_ui_automation(uia);
          if (!client || kept.empty()) {
            status.active = false;
            status.error = fmt::format(
                "Öppna {} på datorn först. Via Citrix går fälten inte att lära in – där används stegvis inklistring.",
                profile.display_name);
            tell(status);
            // True means the work ran to its end, even though the user got an error; false is kept
            // for work that was given up.
            return true;
          }
          platform::UiAutomation& automation = **client;
          const platform::WindowHandle first = kept.front().window;
          if (p.windows->is_minimized(first)) (void)p.windows->show(first, platform::ShowCommand::restore);
          (void)p.windows->set_foreground(first);
          clock.sleep_blocking(learn_after_foreground);

          // The starting point for detecting a change: a field that already has the focus when the
          // session begins is not taken as the answer to the first heading.
          std::optional<platform::RuntimeId> last_seen = focused_runtime_id(automation);
          bool transfer_seen = false;
          const base::SteadyTime start = clock.now();
          tell(status);

          while (status.index < headings.size() && !session->stop.load() && !watch.given_up()) {
            if (clock.now() - start > learn_session_limit) break;
            // The exchange consumes the request, so one skip moves one heading. Several skips
            // within the same poll count as one.
            if (session->skip.exchange(false)) {
              ++status.index;
              tell(status);
              continue;
            }
            clock.sleep_blocking(learn_poll);
            // A transfer moves the focus through the fields it writes; none of that is the
            // clinician's choice. The field it leaves focused is not taken either.
            if (transfer_in_progress()) {
              transfer_seen = true;
              continue;
            }
            // First poll after a transfer: wherever the focus ended up becomes the new starting
            // point, and learning resumes with the next change.
            if (transfer_seen) {
              transfer_seen = false;
              last_seen = focused_runtime_id(automation);
              continue;
            }
            auto focused = automation.focused_element();
            if (!focused || !*focused) continue;
            platform::AutomationElement& element = **focused;
            auto id = element.runtime_id();
            // Polling sees the same field many times, so only a changed runtime id counts.
            // Otherwise one click would be taken for every remaining heading.
            if (!id || (last_seen && *id == *last_seen)) continue;
            // Stored before the checks below, so a rejected control is examined once and not again
            // on every poll.
            last_seen = *id;
            auto pid = element.process_id();
            if (!pid) continue;
            const KeptWindow* window = nullptr;
            for (const KeptWindow& k : kept) {
              // The focused element is tied to a record window by process id, which filters out
              // focus in other programs. Among windows of the same process the first one kept is
              // used.
              if (k.pid == *pid) {
                window = &k;
                break;
              }
            }
            if (!window) continue;
            // Only writable edit and document controls are accepted. Clicking a button or a menu
            // leaves the session waiting on the same heading.
            auto type = element.control_type();
            if (!type || (*type != pc::edit && *type != pc::document)) continue;
            if (value_is_read_only(element) == ReadOnlyState::read_only) continue;

            const std::string automation_id(unicode::trim(element.automation_id().value_or(std::string())));
            std::optional<std::uint64_t> ordinal;
            // The position among the fields is worked out only when there is no automation id to
            // find the field by.
            if (automation_id.empty()) ordinal = field_ordinal(automation, window->window, element, clock);
            std::string nav;
            if (auto root = automation.element_from_handle(window->window); root && *root) {
              nav = selected_navigation_name(automation, **root).value_or(std::string());
            }
            FieldLocator locator = build_field_locator(element, ordinal, std::move(nav));
            // The lookups above can hang long enough for the session to be given up, so this is
            // tested again before anything is written to the field memory.
            if (watch.given_up()) break;
            // A field with neither an id nor an ordinal could not be found again and is not
            // remembered. The session still moves on, so index can run ahead of learned: three
            // headings with one such field end at index 3, learned 2.
            if (!locator.automation_id.empty() || locator.ordinal) {
              const std::string& heading = headings[status.index];
              update_field_memory(
                  *p.shell, [&](FieldMaps& memory) { return remember_field(memory, profile.id, heading, locator); });
              ++status.learned;
            }
            ++status.index;
            tell(status);
          }
          if (watch.given_up()) return false;
          log::info(ehr_win_log_target, "ehr fields learned", {{"ehr", profile.id}, {"learned", status.learned}});
          // Reached by finishing, by stop and by the time limit alike; this last status frees the
          // slot.
          status.active = false;
          tell(status);
          return true;
        };
    auto ran = run_watched(env.clock, env.platform.automation, std::move(work));
    if (!ran) {
      log::warn(ehr_win_log_target, fmt::format("ehr learning stopped: {:#}", ran.error()), {{"ehr", profile->id}});
      LearnStatus status;
      {
        // Work that was given up may still be running, so its last status is copied under the
        // lock. The closing answer thereby keeps the progress made so far.
        std::lock_guard lock(told->mu);
        status = told->status;
      }
      status.active = false;
      status.error = fmt::format(fmt::runtime(learn_timed_out_format), profile->display_name);
      set_learn_status(env, status);
    }
  }

  bool emptied = false;
  {
    LearnState& s = learn_state();
    std::lock_guard lock(s.mu);
    // Still true when no status was published, as for an unknown system id. A slot already freed,
    // or taken by a newer session, is not touched.
    if (s.slot == session) {
      s.slot.reset();
      emptied = true;
    }
  }
  // Outside the lock, for the same reason as the publishing callback.
  if (emptied && env.slot_emptied) env.slot_emptied();
}

}  // namespace morvane::ehr
