/*
 * Runs the embedded front-end in a Chromium host, brings its pages into known states by emitting
 * events, and writes a PNG of each state. The application loop runs on its own thread while the
 * calling thread waits for the pages' subscriptions, emits, polls the page with JavaScript and
 * takes the screenshots. Events go out only after the listeners are seen, and a picture is taken
 * only after the state's condition holds. The pill's states share one overlay page that is not
 * reloaded between them, so their order matters.
 */
#include "devstack/pictures.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "assets/embedded_assets.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "framework/chromium/host.hpp"
#include "manifest/app_config.hpp"

namespace morvane::devstack {

namespace {

using framework::chromium::ChromiumHost;

// Text that does not parse becomes a default json::Value instead of an error, so a mistyped
// payload is still emitted and is noticed only if the page misses its state.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// One state of the pill: the events that bring it there and what its page shows then.
struct PillState {
  std::string name;
  std::vector<std::pair<std::string, std::string>> events;  // event, JSON payload
  // wait_until puts this inside !!( ), so it must be a single expression; it may yield an element
  // or null.
  std::string shown;                                         // a JavaScript condition
};

// Each state starts from what the one before it left on the page, so pill-listening first empties
// the partial text and pill-learning first goes to idle. Listening and partial share the class
// state-listening, which is why the partial's condition compares the label's text: the class alone
// would already hold.
const std::vector<PillState>& pill_states() {
  static const std::vector<PillState> states = {
      {"pill-listening",
       {{"dictation://transcript", R"({"partial": ""})"}, {"dictation://state", R"({"state": "listening", "level": 0.7})"}},
       "!!document.querySelector('.pill.state-listening .levelmeter')"},
      {"pill-partial",
       {{"dictation://state", R"({"state": "listening", "level": 0.35})"},
        {"dictation://transcript", R"({"partial": "Patienten mår bra och"})"}},
       "document.querySelector('.pill.state-listening .pill-label')?.textContent === 'Patienten mår bra och'"},
      {"pill-transcribing", {{"dictation://state", R"({"state": "transcribing"})"}},
       "!!document.querySelector('.pill.state-transcribing')"},
      {"pill-injected", {{"dictation://state", R"({"state": "injected"})"}}, "!!document.querySelector('.pill.state-injected')"},
      {"pill-error", {{"dictation://state", R"({"state": "error", "message": "network", "retryable": true})"}},
       "!!document.querySelector('.pill.state-error .pill-retry')"},
      {"pill-learning",
       {{"dictation://state", R"({"state": "idle"})"},
        {"ehr://learn", R"({"active": true, "headings": ["Anamnes", "Status", "Bedömning"], "index": 1})"}},
       "!!document.querySelector('.pill.pill-rpa .pill-count')"},
  };
  return states;
}

// Evaluates `condition` in the view until it holds (at most 20 s).
bool wait_until(ChromiumHost& host, std::string_view view, const std::string& condition) {
  for (int i = 0; i < 1000; ++i) {
    auto f = host.evaluate(view, "!!(" + condition + ")");
    if (f.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      auto r = f.get();
      // An evaluation that fails or is late counts as "not yet", and the next round asks again.
      if (r && r->is_bool() && r->as_bool()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Takes the picture once the page has painted what it holds now (two frames on) and the
// style sheet's transitions have run.
base::Status picture(ChromiumHost& host, std::string_view view, const std::filesystem::path& file) {
  // A frame callback runs before its own frame is painted, so the second, nested one is needed to
  // know that a frame has passed since the 400 ms ended.
  auto settled = host.evaluate(
      view, "new Promise((r) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => r(true))), 400))");
  if (settled.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return base::fail("the page did not paint");
  auto png = host.screenshot(view, std::chrono::seconds(10)).get();
  if (!png) return base::fail(std::move(png).error());
  return fs::replace_file(file, *png);
}

}  // namespace

base::Result<std::vector<Picture>> take_front_end_pictures(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The error code is checked, not the return value, which is also false when the folder already
  // exists.
  if (ec) return base::failf("creating {}: {}", folder.string(), ec.message());
  auto started = ChromiumHost::start();
  if (!started) return base::fail(std::move(started).error().context("starting the browser"));
  auto host = *started;
  auto ctx = manifest::build_app_context(assets::embedded_assets());
  framework::WindowDefinition main;
  main.label = "main";
  main.url = "index.html";
  main.width = 1280;
  main.height = 860;
  // Has to happen before build, which takes the context over.
  ctx.config.windows.push_back(main);
  auto built = framework::Builder().build(std::move(ctx), host);
  if (!built) return base::fail(std::move(built).error().context("building the pages"));
  auto app = built->handle();
  std::thread loop([&] { built->run({}); });
  // Ends the loop on each return path below, early failures included. It is declared after `built`
  // and `loop` and so is destroyed before them: the thread is joined while the application still
  // exists, and no joinable std::thread reaches its destructor, which would terminate the program.
  struct Stop {
    framework::AppHandle app;
    std::thread& loop;
    ~Stop() {
      app.exit(0);
      loop.join();
    }
  } stop{app, loop};

  // The pages subscribe once their bundle ran: events sent before would reach no one.
  auto listening = [&](std::string_view line) {
    for (int i = 0; i < 1000; ++i) {
      // A listener's line is the window's label, a space and the event's name, and must match
      // whole.
      for (const auto& l : app.page_listeners())
        if (l == line) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  for (const char* line : {"overlay dictation://state", "overlay dictation://transcript", "overlay ehr://learn",
                           "main auth://status"})
    if (!listening(line)) return base::failf("the page never listened: {}", line);

  std::vector<Picture> out;
  if (auto overlay = app.get_window("overlay")) (void)overlay->show();
  for (const auto& state : pill_states()) {
    for (const auto& [event, payload] : state.events) (void)app.emit(event, parse(payload));
    if (!wait_until(*host, "overlay", state.shown)) return base::failf("the pill did not reach {}", state.name);
    auto file = folder / (state.name + ".png");
    if (auto st = picture(*host, "overlay", file); !st) return base::fail(std::move(st).error().context(state.name));
    // Added only once the file is written. A later failure drops this list, but the PNGs already
    // written stay in the folder.
    out.push_back({state.name, file});
  }
  (void)app.emit("auth://status", parse(R"({"loggedIn": false})"));
  if (!wait_until(*host, "main", "!!document.querySelector('.morvane-backdrop .pillbtn')"))
    return base::fail("the loading card did not render");
  auto file = folder / "loading-card.png";
  if (auto st = picture(*host, "main", file); !st) return base::fail(std::move(st).error().context("loading-card"));
  out.push_back({"loading-card", file});
  return out;
}

}  // namespace morvane::devstack
