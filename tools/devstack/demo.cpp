/*
 * Plays one working day's path through the simulated desktop and records it in a report: signing
 * in through the web app, dictating a recording into a notepad, and sending the text on into a
 * record system. The order is fixed, because the sign-in supplies the gateway address that the
 * dictation uses, and the dictation leaves the notepad text that the note transfer sends. All
 * stages share one rig and append to the report's timeline through a callback. A recording that
 * cannot be read or a failed sign-in ends the run early with the report as filled so far.
 */
#include "devstack/demo.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "auth/auth.hpp"
#include "auth/web_session.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "devstack/desktop_rig.hpp"
#include "devstack/devstack.hpp"
#include "devstack/web_app.hpp"
#include "devstack/web_app_window.hpp"
#include "platform/sim/record_systems.hpp"
#include "shell/main_window.hpp"
#include "shell/web_sign_in.hpp"

namespace morvane::devstack {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The virtual-key code of the right Ctrl key. It must match the "right_ctrl" hotkey in the rig's
// settings, or the simulated press starts nothing.
constexpr platform::VirtualKey right_ctrl = 0xA3;

// Reads n bytes, at most 4, as a little-endian number: 00 7D 00 00 gives 0x7D00, which is 32000.
// The cast to unsigned char keeps bytes above 0x7F from being sign-extended.
std::uint32_t le(const std::string& s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// The length of a RIFF/WAVE recording, from its "fmt " and "data" chunks.
std::optional<std::chrono::milliseconds> wav_length(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  // The first 12 bytes are "RIFF", a 4-byte size and "WAVE"; the chunks follow from byte 12.
  if (!bytes || bytes->size() < 12 || bytes->compare(0, 4, "RIFF") != 0 || bytes->compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  std::uint32_t byte_rate = 0;
  for (std::size_t at = 12; at + 8 <= bytes->size();) {
    std::string id = bytes->substr(at, 4);
    std::uint32_t size = le(*bytes, at + 4, 4);
    if (id == "fmt " && at + 16 <= bytes->size()) byte_rate = le(*bytes, at + 8 + 8, 4);
    // The length needs the byte rate, so a "data" chunk met before "fmt " is passed over, which
    // also avoids dividing by zero.
    if (id == "data" && byte_rate != 0) {
      // Trusts the bytes really there over a larger size in the header. With 48000 bytes at 32000
      // bytes per second the result is 1500 ms; 64 bits keep the product with 1000 from
      // overflowing.
      std::uint64_t available = std::min<std::uint64_t>(size, bytes->size() - at - 8);
      return std::chrono::milliseconds(available * 1000 / byte_rate);
    }
    // Chunk bodies are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Goes through microseconds to keep one decimal, so 12345 µs prints as 12.3 ms. A moment before t0
// comes out negative.
std::string since(Clock::time_point t0, Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::microseconds>(t - t0).count() / 1000.0;
  return fmt::format("{:>9.1f} ms", ms);
}

// Before the dictation, as the clinician starts the day: the login on the web-app peer's page in
// the main window's web-app view, which the desktop follows by device code (the page confirms the
// code under its own session). The account's profile names the dev stack's gateway. False when
// the desktop did not get signed in.
bool sign_in_through_the_web_app(DesktopRig& rig, DevStack& stack, const std::function<void(std::string)>& note) {
  auto accounts = WebAppPeer::default_accounts();
  // Must happen before the peer gets the list, so that the profile served to the desktop names
  // this run's gateway.
  for (auto& a : accounts) a.endpoint = stack.gateway_url();
  const auto& account = accounts.front();
  WebAppPeer web_app(&stack.account(), accounts);
  note(fmt::format("sign-in: the web-app peer serves the web app at {}; its logins confirm the desktop's device codes",
                   web_app.url()));
  // The report runs the sign-in on the web app's window (its view, its runtime) for the rig's account.
  auto window_app = std::make_shared<framework::WeakAppHandle>();
  commands::WebSession session;
  // The report needs the window's handle, but opening the window needs the report. It therefore
  // gets a shared, still empty handle, which is filled once the window is open.
  session.report = shell::web_session_report(shell::choose_web_app_url(web_app.url()).origin(), window_app);
  auto window = WebAppWindow::open(rig, web_app.url(), std::move(session));
  if (!window) {
    note(fmt::format("  the web app's window did not open: {}", window.error().full()));
    return false;
  }
  auto& w = **window;
  *window_app = w.handle().downgrade();
  // The state and the handle are both in place before the first page loads, so that a report from
  // the page can find them.
  w.handle().manage(std::make_shared<auth::WebSessionState>());
  if (!w.go(web_app.url() + "/login")) {
    note("  the login page did not load");
    return false;
  }
  note(fmt::format("  logging in on /login as {} in the main window's web-app view", account.email));
  // Quoting as JSON turns the values into valid script strings whatever they contain. The closing
  // "true" gives the expression a plain value to return.
  w.eval(fmt::format("document.getElementById('email').value = {}, document.getElementById('password').value = {}, "
                     "document.getElementById('login').submit(), true",
                     json::quote(account.email), json::quote(account.password)));
  // Both sides must agree: the desktop holds an access token, and the page has been told of a
  // logged-in status. The page may answer with something other than a string while it navigates,
  // hence the type check.
  const bool signed_in = DesktopRig::eventually(
      [&] {
        auto shown = w.eval("JSON.stringify((window.desktopStatuses || []).filter((s) => s && s.loggedIn))");
        return auth::read_access_token(*rig.controller->auth) && shown.is_string() && shown.as_string() != "[]";
      },
      20s);
  // Noted before the result is judged, so a failed sign-in still shows how far the device code
  // got.
  if (auto code = stack.account().last_user_code()) {
    note(fmt::format("  the bridge's session check reported the login; the desktop started a device code and handed "
                     "its user code {} to the page",
                     *code));
  }
  for (const auto& [code, email] : web_app.confirmed()) note(fmt::format("  the page confirmed {} for {}", code, email));
  if (!signed_in) {
    note("  the desktop did NOT sign in through the web app");
    return false;
  }
  auto status = auth::auth_status(*rig.controller->auth);
  note(fmt::format("  the desktop's poll got its tokens: signed in as {} ({}); the page shows \"{}\"", status.email,
                   status.org, w.eval("document.getElementById('desktop').textContent").as_string()));
  note(fmt::format("  account gateway (from the profile) {}", rig.controller->auth->profile_cache.get().endpoint));
  return true;
}

// After the dictation, as the clinician goes on: the web app's note page in the main window's
// web-app view (the program's window, grant and bridge, in a headless Chromium), the dictated
// text put into its Anamnes section, the note sent with "TRANSFER_NOTE" through the bridge into
// a modelled TakeCare window, and what each of TakeCare's fields holds afterwards.
void transfer_note_through_the_web_app(DesktopRig& rig, DemoReport& report,
                                       const std::function<void(std::string)>& note) {
  // The record window is opened before the page, because the page asks for the active record
  // system as soon as it loads.
  const auto record = platform::sim::add_local_takecare(*rig.desktop, *rig.automation);
  WebAppPeer web_app;
  note(fmt::format("note transfer: the web-app peer serves the web app at {}; a TakeCare window is open", web_app.url()));
  auto window = WebAppWindow::open(rig, web_app.url());
  if (!window) {
    // The reason goes into the answer field, so the report tells why there was no transfer.
    report.transfer_answer = window.error().full();
    note(fmt::format("  the web app's window did not open: {}", report.transfer_answer));
    return;
  }
  auto& w = **window;
  note(fmt::format("  main window: the web-app view `morvane` in a headless Chromium; the origin {} is granted its "
                   "commands and the view runs the bridge",
                   w.origin()));
  if (!w.go(web_app.url() + WebAppPeer::note_path)) {
    report.transfer_answer = "the note page did not load";
    note("  " + report.transfer_answer);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  json::Value found;
  // The script gives null until the page has its answer, and the loop keeps the last value read.
  // After 10 s the transfer goes on regardless, and the timeline shows what was found.
  while (std::chrono::steady_clock::now() < until && !(found = w.eval("window.activeEhr || null")).is_object())
    std::this_thread::sleep_for(20ms);
  note(fmt::format("  the note page opened; the bridge announced itself ({}) and the page asked with GET_ACTIVE_EHR: {}",
                   json::to_compact(w.eval("window.bridgeMessages.length ? window.bridgeMessages[0].type : null")),
                   json::to_compact(found)));
  // JSON quoting keeps quotes and line breaks in the dictated text from breaking the script.
  w.eval("document.querySelector('textarea[data-heading=\"Anamnes\"]').value = " + json::quote(report.notepad_text) +
         ", true");
  note(fmt::format("  the dictated text goes into the note's Anamnes section; the page posts TRANSFER_NOTE for {}",
                   json::to_compact(w.eval("document.getElementById('target').value"))));
  auto response = w.eval("window.transferNote()");
  report.transfer_answer = json::to_compact(response);
  note(fmt::format("  TRANSFER_NOTE_RESPONSE {}", report.transfer_answer));
  // Pairs each heading of the note with the key under which the simulated window's field was
  // returned.
  for (const auto& [heading, key] :
       {std::pair{"Kontaktorsak", "field.cause"}, std::pair{"Anamnes", "field.anamnes"},
        std::pair{"Status", "field.status1"}, std::pair{"Bedömning", "field.assessment"},
        std::pair{"Plan", "field.plan"}, std::pair{"Diagnos", "field.diagnoses"}}) {
    // Reads the field itself instead of relying on the page's response, so the report shows what
    // really arrived.
    report.record_fields.emplace_back(heading, rig.automation->text_of(record.at(key)));
    note(fmt::format("  TakeCare field {} holds {}", heading, json::quote(report.record_fields.back().second)));
  }
}

}  // namespace

DemoReport run_demo(const DemoOptions& options) {
  DemoReport report;
  auto note = [&](std::string line) { report.timeline.push_back(std::move(line)); };

  auto length = wav_length(options.wav);
  auto signal = platform::sim::SimSignal::wav(options.wav);
  // Both are needed: the signal to play and the length to know how long to hold the key. Checked
  // before any service is started.
  if (!length || !signal) {
    note(fmt::format("cannot read the recording {}", options.wav.string()));
    return report;
  }

  DevStackOptions stack_options;
  // A separate gateway answer lets a run show a transcript that differs from the expected text;
  // without one the two are the same.
  stack_options.transcript = options.gateway_answer.value_or(options.expected_text);
  DevStack stack(stack_options);
  note(fmt::format("dev stack: gateway {} (answers with the transcript it was given), account service {}",
                   stack.gateway_url(), stack.account_url()));

  RigOptions rig_options;
  // In "push" mode the dictation lasts as long as the key is held, which is why the hold below
  // follows the recording's length.
  rig_options.settings_json = R"({"hotkey": "right_ctrl", "mode": "push", "sounds": true})";
  rig_options.microphone = std::move(*signal);
  // The recording plays at its true speed, so the times in the timeline are real ones.
  rig_options.pacing = platform::sim::SimPacing::real_time;
  rig_options.account_url = stack.account_url();
  DesktopRig rig(rig_options);
  note(fmt::format("simulated desktop: notepad (pid {}) has the focus; microphone \"{}\" plays {} ({} ms)",
                   rig.notepad_pid, DesktopRig::microphone_name, options.wav.filename().string(), length->count()));

  // Signed in through the web app: the account's profile names its gateway, which the dictation uses.
  report.signed_in = sign_in_through_the_web_app(rig, stack, note);
  if (!report.signed_in) return report;

  const auto t0 = Clock::now();
  std::vector<std::pair<Clock::time_point, std::string>> moments;
  moments.emplace_back(t0, "hotkey down (Right Ctrl, through the low-level hook)");
  rig.hooks->press_key(right_ctrl);
  bool started = DesktopRig::eventually([&] { return rig.controller->active.load(); }, 10s);
  if (started) {
    // The extra 300 ms lets the end of the recording through: one of 1500 ms holds the key for
    // 1800 ms. If no dictation started, there is no hold and the key is released at once.
    std::this_thread::sleep_for(options.hold.value_or(*length + 300ms));
  }
  // Taken before the release, so that events caused by it sort after "hotkey up".
  const auto t_release = Clock::now();
  rig.hooks->release_key(right_ctrl);
  moments.emplace_back(t_release, "hotkey up");

  // Until the text is there, or the dictation has ended (finished, timed out or failed) without it.
  DesktopRig::eventually(
      [&] {
        // An inactive controller alone proves nothing, as it is inactive before a dictation too;
        // it counts as ended only once "transcribing" was seen. A dictation that never got that
        // far uses up the 20 s.
        return rig.notepad_text() == options.expected_text ||
               (!rig.controller->active.load() && rig.saw_state(R"({"state":"transcribing"})"));
      },
      20s);
  report.text_arrived = rig.notepad_text() == options.expected_text;
  // The return to "idle" follows the final text by 900 ms.
  DesktopRig::eventually([&] { return !rig.controller->active.load() && rig.saw_state(R"({"state":"idle"})"); }, 5s);
  // Read again after the return to "idle", so the report and the note transfer use the notepad's
  // final text.
  report.notepad_text = rig.notepad_text();

  // State changes and transcripts; the input levels of a listening dictation are counted, not listed.
  bool listening_shown = false;
  std::size_t levels = 0;
  for (const auto& e : rig.host->events()) {
    bool listening = e.payload.starts_with(R"({"state":"listening")");
    if (e.name == "dictation://state") {
      // The first "listening" event of a run is listed and those following it are counted: five in
      // a row followed by "transcribing" give one line and four levels. The flag resets on any
      // other state, so a later run is listed again.
      if (listening && listening_shown) {
        ++levels;
        continue;
      }
      listening_shown = listening;
    }
    moments.emplace_back(e.at, fmt::format("{} {}", e.name, e.payload));
  }
  // The hotkey moments were added first, and a stable sort keeps them ahead of events with the
  // same time.
  std::stable_sort(moments.begin(), moments.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  note("timeline (from the hotkey press):");
  for (const auto& [at, what] : moments) note(fmt::format("{}  {}", since(t0, at), what));
  note(fmt::format("             ({} input-level events for the overlay's meter)", levels));

  auto connections = stack.gateway().connections();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const auto& c = connections[i];
    std::size_t bytes = 0;
    for (const auto& b : c.binaries()) bytes += b.size();
    // 16000 samples of 2 bytes make 32000 bytes per second, so 48000 bytes show as 1.50 s.
    note(fmt::format("gateway connection {}: {} {}, {} audio frames ({} bytes, {:.2f} s of 16 kHz PCM16)", i + 1,
                     c.method, c.target, c.binary_frames(), bytes, static_cast<double>(bytes) / 32000.0));
    for (const auto& t : c.texts()) note(fmt::format("  gateway received {}", t));
  }
  note(fmt::format("notepad now holds: {}", json::quote(report.notepad_text)));
  note(report.text_arrived ? "the dictated text arrived in the notepad"
                           : fmt::format("the dictated text did NOT arrive (expected {})", json::quote(options.expected_text)));

  // Runs even when the expected text did not arrive, sending whatever the notepad holds.
  transfer_note_through_the_web_app(rig, report, note);
  return report;
}

}  // namespace morvane::devstack
