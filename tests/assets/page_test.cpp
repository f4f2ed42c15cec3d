// The embedded page in a real browser: the asset table is decoded into a folder, a harness page
// (the real document plus a stand-in for the desktop's page-side interface and the local pages'
// content-security policy) is loaded in Debian's chromium, and the dumped document carries what
// the page showed after each step of a scenario.

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "assets/embedded_assets.hpp"
#include "assets/unbrotli.hpp"
#include "manifest/app_config.hpp"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the file in binary mode, so its bytes come back unchanged. A file that can't be opened
// yields an empty string instead of an error, so in play() a missing dump ends in the "recorded
// nothing" failure.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, because asset paths such as /assets/x.js need a subfolder that
// a fresh temporary folder doesn't have.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A non-empty MORVANE_CHROMIUM wins and is taken as given, without checking that it can be
// executed. Otherwise the first PATH folder holding an executable named chromium is used, and
// nullopt means neither gave a result.
std::optional<fs::path> find_chromium() {
  if (const char* set = std::getenv("MORVANE_CHROMIUM"); set && *set) return fs::path(set);
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      fs::path candidate = fs::path(dir) / "chromium";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

// Makes one shell word of the text by putting it in single quotes. A quote inside closes the word,
// adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Page : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::string harness_html;

  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "morvane-page-XXXXXX").string();
    // mkdtemp replaces the six X's in place, which is why the template is a mutable string and dir
    // is set only after the call succeeds.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    auto table = assets::embedded_assets();
    std::string index;
    std::string preload;
    for (const auto& f : table.files) {
      auto bytes = test::unbrotli(f.brotli);
      ASSERT_TRUE(bytes) << f.path;
      // The leading slash has to go: joining a folder with an absolute path drops the folder, and
      // the file would land at the root of the file system.
      write_file(dir / f.path.substr(1), *bytes);
      if (f.path == "/index.html") index = *bytes;
      // Collects an import for each script except the bundle, which the document loads through its
      // own script element. For example, /assets/core-abc123.js gives import
      // './assets/core-abc123.js';.
      if (f.path.ends_with(".js") && !f.path.starts_with("/assets/index-")) preload += "import '." + f.path + "';\n";
    }
    // Browser time runs virtually here, ahead of file reads: the page modules are loaded before
    // the bundle runs, so its on-demand imports find them without waiting for the disk.
    write_file(dir / "preload.js", preload);
    const char* src = std::getenv("MORVANE_TEST_SOURCE_DIR");
    ASSERT_TRUE(src) << "MORVANE_TEST_SOURCE_DIR is not set";
    fs::copy_file(fs::path(src) / "tests/assets/page_harness.js", dir / "page_harness.js");

    // The document as built, its absolute asset paths made relative to the folder, with the
    // policy the framework sends for local pages and the harness ahead of the bundle.
    std::string html = index;
    for (auto at = html.find("\"/assets/"); at != std::string::npos; at = html.find("\"/assets/", at)) {
      html.replace(at, 2, "\"./");
      at += 3;
    }
    const auto bundle = html.find("<script type=\"module\"");
    ASSERT_NE(bundle, std::string::npos);
    // The order matters. The policy must come before the scripts it is to govern, and the scenario
    // sets its window variable before the harness runs. Module scripts are deferred and run in
    // document order, so the preload goes ahead of the bundle. SCENARIO is a placeholder that
    // play() replaces with the test's own script name.
    html.insert(bundle, "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                            manifest::local_pages_csp(table.script_hashes) +
                            "\">\n    <script src=\"SCENARIO\"></script>\n    <script src=\"page_harness.js\"></script>\n    <script type=\"module\" src=\"preload.js\"></script>\n    ");
    harness_html = html;
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Loads the page under `label` (null: the label cannot be read) with the settings the desktop
  // answers (null: get_settings fails), plays `steps` and answers what the harness recorded.
  json play(const std::string& name, json label, json settings, json steps) {
    // A missing browser fails the test instead of skipping it. The empty object returned lets the
    // caller go on, with each snap() reporting its missing snapshot.
    auto chromium = find_chromium();
    if (!chromium) {
      ADD_FAILURE() << "chromium is not installed (scripts/deps browser) and MORVANE_CHROMIUM is not set";
      return json::object();
    }
    // The overlay window is 360 logical pixels wide.
    json scenario = {{"label", label}, {"settings", settings}, {"steps", steps}, {"width", label == "overlay" ? 360 : 1024}};
    // Dumped JSON serves directly as a JavaScript expression. It goes into a separate file because
    // the policy in the page allows scripts from its own origin and those with listed hashes,
    // which an inline scenario would not match.
    write_file(dir / (name + ".js"), "window.__scenario = " + scenario.dump() + ";\n");
    std::string html = harness_html;
    // Works on a copy, so harness_html keeps its placeholder for the next test. The 8 is the
    // length of SCENARIO.
    html.replace(html.find("SCENARIO"), 8, name + ".js");
    write_file(dir / (name + ".html"), html);

    // A browser that hangs is stopped after 120 real seconds, and timeout's non-zero status then
    // fails the check on rc. The virtual budget is in milliseconds and has to cover the waits in a
    // scenario, such as the 3600 of the overlay test. Each run gets its own profile folder, so no
    // browser state carries over between tests.
    std::string cmd = "timeout 120 " + quoted(chromium->string()) +
                      " --headless=new --disable-gpu --no-first-run --disable-background-networking"
                      " --disable-component-update --disable-sync --disable-quic --allow-file-access-from-files"
                      " --virtual-time-budget=60000 --user-data-dir=" +
                      quoted((dir / ("profile-" + name)).string());
    // Chromium refuses to start as root while its sandbox is on.
    if (::geteuid() == 0) cmd += " --no-sandbox";
    // The document goes to standard output and the browser's messages to standard error. Separate
    // files keep the log out of the text that is searched below.
    cmd += " --dump-dom " + quoted("file://" + (dir / (name + ".html")).string()) + " > " +
           quoted((dir / (name + ".dom")).string()) + " 2> " + quoted((dir / (name + ".log")).string());
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << read_file(dir / (name + ".log"));

    const std::string dom = read_file(dir / (name + ".dom"));
    // The harness leaves its record in this element, and the start tag must match character for
    // character. The JSON is cut at the first closing script tag after it, so the record must not
    // contain that tag literally, even though one scenario's label text does.
    const std::string open = "<script type=\"application/json\" id=\"harness-result\">";
    auto start = dom.find(open);
    if (start == std::string::npos) {
      ADD_FAILURE() << "the harness recorded nothing; document:\n" << dom;
      return json::object();
    }
    start += open.size();
    auto result = json::parse(dom.substr(start, dom.find("</script>", start) - start));
    // The harness must write an empty list even when nothing went wrong: a missing key reads as
    // null, which is not equal to an empty array.
    EXPECT_EQ(result["errors"], json::array()) << "errors in the page";
    return result;
  }

  // Returns the first snapshot with this name. If there is none, the failure is recorded and an
  // empty object returned, whose fields read as null, so the remaining checks in the test still
  // run.
  static json snap(const json& result, const std::string& name) {
    for (const auto& s : result.value("snapshots", json::array())) {
      if (s["name"] == name) return s;
    }
    ADD_FAILURE() << "no snapshot " << name;
    return json::object();
  }
};

// Builds one step, such as {"emit": [event, payload], "snapshot": name}. With an empty name the
// snapshot key is left out, so the event is played without a check point of its own.
json emit(const std::string& event, json payload, const std::string& snapshot = "") {
  json step = {{"emit", {event, payload}}};
  if (!snapshot.empty()) step["snapshot"] = snapshot;
  return step;
}
json state(json payload, const std::string& snapshot = "") { return emit("dictation://state", payload, snapshot); }

// All steps play on one loaded page, so each snapshot shows the effect of the steps before it as
// well, and moving a step can change later expectations.
TEST_F(Page, TheOverlayPillFollowsADictation) {
  // Holds elements, an event handler and an entity. If the page parsed it as HTML, the label would
  // differ from this string and elements other than div and span would appear.
  const std::string markup = R"(<img src=x onerror="document.title='owned'"><b>fet</b> &amp; <script>x</script>)";
  const std::string long_partial =
      "Patienten söker för halsont sedan tre dagar tillbaka, feber upp till 39 grader och svårt att svälja";
  json headings = {"Kontaktorsak", "Anamnes", "Status", "Bedömning", "Plan", "Åtgärd", "Diagnos"};
  // With liveText off, the partial transcript replaces the listening label. The English test turns
  // it on and expects the label to stay.
  auto r = play("overlay", "overlay", {{"language", "sv"}, {"liveText", false}},
                json::array({
                    {{"snapshot", "start"}},
                    state({{"state", "listening"}, {"level", 0}}, "silent"),
                    state({{"state", "listening"}, {"level", 1}}, "loud"),
                    state({{"state", "listening"}, {"level", 0.5}}, "level"),
                    emit("dictation://transcript", {{"partial", "Patienten har ont i halsen"}}, "partial"),
                    emit("dictation://transcript", {{"partial", long_partial}}, "long"),
                    emit("dictation://transcript", {{"partial", markup}}, "markup"),
                    state({{"state", "transcribing"}}, "transcribing"),
                    state({{"state", "injected"}}, "injected"),
                    state({{"state", "idle"}}, "idle"),
                    {{"wait", 3600}, {"snapshot", "faded"}},
                    state({{"state", "command"}, {"command", "ny rad"}}, "command"),
                    state({{"state", "idle"}}),
                    emit("ehr://learn", {{"active", true}, {"headings", headings}, {"index", 2}}, "learn"),
                    emit("ehr://learn", {{"active", true}, {"headings", {markup}}, {"index", 0}}, "learn-markup"),
                    emit("ehr://learn", {{"active", false}, {"headings", json::array()}, {"index", 0}}),
                }));

  auto start = snap(r, "start");
  EXPECT_EQ(start["window"], "overlay");
  EXPECT_EQ(start["background"], "rgba(0, 0, 0, 0)") << "the overlay's page is transparent";
  EXPECT_EQ(start["pill"], "pill state-idle");
  EXPECT_EQ(start["label"], "Redo");
  EXPECT_EQ(start["listened"], json({"dictation://state", "dictation://transcript", "auth://status", "ehr://learn"}));

  EXPECT_EQ(snap(r, "silent")["label"], "Lyssnar…");
  EXPECT_EQ(snap(r, "silent")["bars"], json(std::vector<std::string>(5, "scaleY(0.18)")));
  // The expected scales fit 0.18 + level * 0.82 * weight, with weights 0.55, 0.8, 1, 0.8 and 0.55.
  // At level 1 the second bar is 0.18 + 0.656 = 0.836, at level 0.5 it is 0.18 + 0.328 = 0.508,
  // and at level 0 each bar rests at 0.18.
  EXPECT_EQ(snap(r, "loud")["bars"],
            json({"scaleY(0.631)", "scaleY(0.836)", "scaleY(1)", "scaleY(0.836)", "scaleY(0.631)"}));
  EXPECT_EQ(snap(r, "level")["bars"],
            json({"scaleY(0.405)", "scaleY(0.508)", "scaleY(0.59)", "scaleY(0.508)", "scaleY(0.405)"}));
  EXPECT_EQ(snap(r, "level")["pill"], "pill state-listening");

  EXPECT_EQ(snap(r, "partial")["label"], "Patienten har ont i halsen");
  EXPECT_EQ(snap(r, "partial")["labelCut"], false);
  EXPECT_EQ(snap(r, "long")["label"], long_partial);
  EXPECT_EQ(snap(r, "long")["labelCut"], true) << "a long partial is cut with an ellipsis";
  EXPECT_EQ(snap(r, "long")["pillInside"], true) << "the pill stays inside the overlay window";
  auto literal = snap(r, "markup");
  EXPECT_EQ(literal["label"], markup);
  for (const auto& tag : literal["elements"]) EXPECT_TRUE(tag == "div" || tag == "span") << tag;

  EXPECT_EQ(snap(r, "transcribing")["label"], "Transkriberar…");
  EXPECT_EQ(snap(r, "transcribing")["bars"], json::array());
  EXPECT_EQ(snap(r, "injected")["label"], "Klar");
  // The idle pill gains the faded class during the 3600 ms wait, while the start snapshot shows it
  // idle without that class.
  EXPECT_EQ(snap(r, "faded")["pill"], "pill state-idle pill-faded");
  EXPECT_EQ(snap(r, "command")["chip"], "„ny rad”");

  auto learn = snap(r, "learn");
  EXPECT_EQ(learn["pill"], "pill pill-rpa");
  // The index counts from zero while the counter shown counts from one: index 2 of the seven
  // headings is Status, shown as 3/7.
  EXPECT_EQ(learn["label"], "Klicka i fältet för Status");
  EXPECT_EQ(learn["count"], "3/7");
  auto learn_markup = snap(r, "learn-markup");
  EXPECT_EQ(learn_markup["label"], "Klicka i fältet för " + markup);
  for (const auto& tag : learn_markup["elements"]) EXPECT_TRUE(tag == "div" || tag == "span") << tag;
}

// The message field carries a code that the page turns into a text. An unknown code gets the
// general sentence and a missing one just the short word for error. The retry hint depends on
// retryable alone, and its absence is recorded as null.
TEST_F(Page, TheOverlayPillShowsErrorsWithTheirTexts) {
  auto r = play("errors", "overlay", {{"language", "sv"}},
                json::array({
                    state({{"state", "error"}, {"message", "AUTH_FAILED"}, {"retryable", true}}, "auth"),
                    state({{"state", "error"}, {"message", "session_timeout"}, {"retryable", false}}, "timeout"),
                    state({{"state", "error"}, {"message", "not_logged_in"}}, "signed-out"),
                    state({{"state", "error"}, {"message", "NEVER_SEEN"}}, "unknown"),
                    state({{"state", "error"}}, "bare"),
                }));
  EXPECT_EQ(snap(r, "auth")["label"], "Inloggningen har gått ut. Ladda om Morvane.");
  EXPECT_EQ(snap(r, "auth")["retry"], "Håll ned tangenten för att försöka igen");
  EXPECT_EQ(snap(r, "auth")["pill"], "pill state-error");
  EXPECT_EQ(snap(r, "timeout")["label"], "Dikteringen tog för lång tid och avbröts.");
  EXPECT_EQ(snap(r, "timeout")["retry"], nullptr);
  EXPECT_EQ(snap(r, "signed-out")["label"],
            "Diktering är inte inloggad. Logga in i Morvane så kopplas den automatiskt.");
  EXPECT_EQ(snap(r, "unknown")["label"], "Något gick fel. Försök igen.");
  EXPECT_EQ(snap(r, "bare")["label"], "Fel");
}

// Covers the other language and live text together. The partial must leave the listening label
// alone, and an error without a code still shows its retry hint.
TEST_F(Page, EnglishSettingsAndLiveTextChangeThePill) {
  auto r = play("english", "overlay", {{"language", "en"}, {"liveText", true}},
                json::array({
                    state({{"state", "listening"}, {"level", 0.3}}),
                    emit("dictation://transcript", {{"partial", "typed live"}}, "live"),
                    state({{"state", "error"}, {"retryable", true}}, "error"),
                }));
  EXPECT_EQ(snap(r, "live")["label"], "Listening…");
  EXPECT_EQ(snap(r, "error")["label"], "Error");
  EXPECT_EQ(snap(r, "error")["retry"], "Hold the key to try again");
}

TEST_F(Page, TheMainWindowShowsTheLoadingCard) {
  auto r = play("main", "main", {{"language", "en"}},
                json::array({
                    {{"snapshot", "start"}},
                    emit("auth://status", {{"loggedIn", true}, {"email", "a@b.se"}, {"org", "VC"}, {"plan", "pro"}}),
                    {{"contextmenu", true}},
                    {{"click", "button"}, {"snapshot", "reloaded"}},
                }));
  auto start = snap(r, "start");
  EXPECT_EQ(start["window"], "main");
  EXPECT_EQ(start["pill"], nullptr);
  EXPECT_EQ(start["hint"], "Loading Morvane…");
  EXPECT_EQ(start["button"], " Reload");
  EXPECT_EQ(start["logoAlt"], "");
  EXPECT_EQ(start["background"], "rgb(246, 245, 242)");
  EXPECT_EQ(start["listened"], json({"dictation://state", "dictation://transcript", "auth://status"}));
  EXPECT_EQ(r["contextMenuPrevented"], true);
  auto reloaded = snap(r, "reloaded");
  // Looks only at the latest command, so the calls made while the page loaded don't matter here.
  EXPECT_EQ(reloaded["invoked"].back(), "shell_reload_morvane");
  EXPECT_EQ(reloaded["hint"], "Loading Morvane…") << "the card stays up while the web app reloads";
}

// A null label makes the page fall back to the main window, and failed settings make it fall back
// to Swedish. The click checks that the button keeps its text in that state too.
TEST_F(Page, WithoutAWindowLabelOrSettingsThePageIsTheSwedishLoadingCard) {
  auto r = play("unlabelled", nullptr, nullptr,
                json::array({{{"snapshot", "start"}}, {{"click", "button"}, {"snapshot", "clicked"}}}));
  auto start = snap(r, "start");
  EXPECT_EQ(start["window"], "main");
  EXPECT_EQ(start["hint"], "Laddar Morvane…");
  EXPECT_EQ(start["button"], " Ladda om");
  EXPECT_EQ(start["invoked"], json({"get_settings", "get_auth_status"})) << "no microphone list without settings";
  EXPECT_EQ(snap(r, "clicked")["button"], " Ladda om");
}

}  // namespace
}  // namespace morvane
