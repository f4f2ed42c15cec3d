/*
 * Checks the settings record's whole round trip: JSON text or a parsed value is read into a
 * Settings, normalised, written in three forms and saved to disk. Reading and normalising are
 * separate steps, so a value can be accepted as read and changed afterwards by normalize_settings.
 * The save tests work in a temporary folder and look at the bytes on disk, the error text and
 * leftover temporary files.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace morvane::settings {
namespace {

using Edit = std::function<void(Settings&)>;

struct ReadCase {
  const char* name;
  std::string text;
  Edit expected;  // applied to a default record: what the read (then normalised) record must equal
};

// Every accepted input: the record read, then the same after normalisation.
TEST(SettingsRead, AcceptedInputsReadAndNormalise) {
  // The records compared here have not been through normalize_settings: a gain of 3 stays 3.0, 255
  // tabs stay 255 and appUrl stays in extra. The table of rules below shows such inputs becoming
  // 2.0, 10 tabs and no appUrl.
  const ReadCase read_cases[] = {
      {"empty object: every default", "{}", [](Settings&) {}},
      {"white space around the object", " \t\r\n{}\n ", [](Settings&) {}},
      {"mode by name", R"({"mode":"toggle"})", [](Settings& s) { s.mode = HotkeyMode::toggle; }},
      {"mode as a unit-variant object", R"({"mode":{"toggle":null}})", [](Settings& s) { s.mode = HotkeyMode::toggle; }},
      {"style and a style map whose repeated key keeps the last",
       R"({"style":"casual","stylePerCategory":{"ehr":"casual","x":{"formal":null},"ehr":"conversational"}})",
       [](Settings& s) {
         s.style = WritingStyle::casual;
         // The map that was read replaces the default one instead of merging with it, so the
         // default chat and email entries are gone. Of the two ehr entries, casual is overwritten
         // by conversational.
         s.style_per_category = {{"ehr", WritingStyle::conversational}, {"x", WritingStyle::formal}};
       }},
      {"an empty style map stays empty", R"({"stylePerCategory":{}})", [](Settings& s) { s.style_per_category.clear(); }},
      {"stepwise reads as keyboard; an array entry is method then tabs",
       R"({"ehr":{"systems":{"a":{"method":"stepwise"},"b":["clipboard",3],"c":[]}}})",
       [](Settings& s) {
         // An array is read by position and may stop early: ["clipboard",3] fills both fields,
         // while [] leaves auto and 0. Stepwise does not survive the read, so a later write says
         // keyboard.
         s.ehr.systems = {{"a", {TransferMethod::keyboard, 0}},
                          {"b", {TransferMethod::clipboard, 3}},
                          {"c", {TransferMethod::auto_, 0}}};
       }},
      {"ehr as an array, unknown members of ehr and systems dropped",
       R"({"ehr":[{"x":{"tabsBetweenFields":255,"speed":9}},["Plan"]]})",
       [](Settings& s) {
         s.ehr.systems = {{"x", {TransferMethod::auto_, 255}}};
         s.ehr.learn_headings = {"Plan"};
       }},
      {"micDeviceId null is absent", R"({"micDeviceId":null})", [](Settings&) {}},
      {"an integer gain is a real", R"({"micGain":3})", [](Settings& s) { s.mic_gain = 3.0; }},
      {"unknown members go to extra, numbers kept apart, nested objects by key",
       R"({"zeta":5,"alpha":5.0,"":{"b":1,"a":[null]},"appUrl":"x"})",
       [](Settings& s) {
         s.extra = {{"zeta", json::Value(5)},
                    {"alpha", json::Value(5.0)},
                    {"", *json::parse(R"({"a":[null],"b":1})")},
                    {"appUrl", json::Value("x")}};
       }},
      {"a repeated extra key keeps the last", R"({"k":1,"k":2})", [](Settings& s) { s.extra = {{"k", json::Value(2)}}; }},
      {"the booleans and texts", R"({"noiseSuppression":true,"liveText":true,"sounds":false,"autostart":false,"soundTheme":"bell","hotkey":"F9","language":"en"})",
       [](Settings& s) {
         s.noise_suppression = s.live_text = true;
         s.sounds = s.autostart = false;
         s.sound_theme = "bell";
         s.hotkey = "F9";
         s.language = "en";
       }},
  };
  for (const auto& c : read_cases) {
    auto got = parse_settings(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
    Settings want;
    c.expected(want);
    EXPECT_EQ(*got, want) << c.name;
    // The same input through the parsed tree must give the same record. This covers repeated keys
    // too, which have to keep the last value on both routes.
    auto from_value = settings_from_value(*json::parse(c.text));
    ASSERT_TRUE(from_value.has_value()) << c.name;
    EXPECT_EQ(*from_value, want) << c.name << " (from a value)";
  }
}

// Gain is held to 0.5 through 2.0, so 3 becomes 2.0, 0.1 becomes 0.5 and 1.25 stays. Tabs stop at
// 10: 25 becomes 10. Retired keys are matched by exact case, which is why AppUrl survives while
// appUrl goes.
TEST(SettingsNormalise, RulesTable) {
  // Heading repeats are found after trimming and case folding, and the first spelling wins: "
  // Anamnes " gives Anamnes and the later anamnes is dropped. BEDÖMNING and bedömning fold
  // together too, so ASCII-only folding would fail. The microphone name is not trimmed: a blank
  // one becomes absent, but " USB Mic " keeps its outer blanks.
  const ReadCase cases[] = {
      {"defaults are unchanged", "{}", [](Settings&) {}},
      {"texts trimmed of Unicode white space; empty ones get defaults",
       "{\"hotkey\":\"\\u00a0 F9\\u3000\",\"language\":\"  \"}", [](Settings& s) { s.hotkey = "F9"; }},
      {"empty hotkey", R"({"hotkey":"","language":" en "})", [](Settings& s) { s.language = "en"; }},
      {"blank micDeviceId becomes absent", R"({"micDeviceId":"   "})", [](Settings&) {}},
      {"a device name keeps its blanks", R"({"micDeviceId":" USB Mic "})", [](Settings& s) { s.mic_device_id = " USB Mic "; }},
      {"gain above the range", R"({"micGain":3})", [](Settings& s) { s.mic_gain = 2.0; }},
      {"gain below the range", R"({"micGain":0.1})", [](Settings& s) { s.mic_gain = 0.5; }},
      {"gain inside the range", R"({"micGain":1.25})", [](Settings& s) { s.mic_gain = 1.25; }},
      {"tabs above 10", R"({"ehr":{"systems":{"a":{"tabsBetweenFields":25},"b":{"tabsBetweenFields":10}}}})",
       [](Settings& s) { s.ehr.systems = {{"a", {TransferMethod::auto_, 10}}, {"b", {TransferMethod::auto_, 10}}}; }},
      {"retired keys removed, others kept",
       R"({"appUrl":1,"telemetryOptIn":1,"onboardingDone":1,"overlayPosition":1,"AppUrl":1})",
       [](Settings& s) { s.extra = {{"AppUrl", json::Value(1)}}; }},
      {"headings trimmed, empty and case-folded repeats dropped",
       R"({"ehr":{"learnHeadings":[" Anamnes ","anamnes","","Plan","BEDÖMNING","bedömning"]}})",
       [](Settings& s) { s.ehr.learn_headings = {"Anamnes", "Plan", "BEDÖMNING"}; }},
      {"no heading left: the default list", R"({"ehr":{"learnHeadings":["  ",""]}})", [](Settings&) {}},
      {"an empty heading list: the default list", R"({"ehr":{"learnHeadings":[]}})", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    auto got = parse_settings(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
    normalize_settings(*got);
    Settings want;
    c.expected(want);
    EXPECT_EQ(*got, want) << c.name;
    // One pass must settle the record, so that saving, reading and normalising it again changes
    // nothing: a gain of 3 becomes 2.0 and then stays 2.0.
    Settings again = *got;
    normalize_settings(again);
    EXPECT_EQ(again, *got) << c.name << " (normalising twice)";
  }
  Settings odd;
  // JSON has no literal for NaN or infinity, so these are set directly. Both go to the default
  // 1.0; negative infinity is not clamped to 0.5, and a plain clamp would let NaN through because
  // comparisons with it are false.
  odd.mic_gain = std::nan("");
  normalize_settings(odd);
  EXPECT_EQ(odd.mic_gain, 1.0);
  odd.mic_gain = -INFINITY;
  normalize_settings(odd);
  EXPECT_EQ(odd.mic_gain, 1.0);
}

// An empty error means that just the refusal is checked, as for a byte-order mark or trailing
// text, and the wording of the message is left open.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;  // the whole message
};

// A value of the wrong JSON kind is an invalid type, while the right kind outside its range is an
// invalid value. For a tab count, 2.0 is therefore a type error although it is whole, and -1 and
// 300 are value errors because a u8 holds 0 to 255.
TEST(SettingsRead, RejectedInputs) {
  // The outer object counts as one level: 126 arrays inside it make 127, which is read, and 127
  // arrays make 128, which is refused.
  const std::string deep_ok = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  ASSERT_TRUE(parse_settings(deep_ok).has_value()) << "127 levels read";
  const ErrorCase cases[] = {
      {"a field twice", "{\"hotkey\":\"a\",\n\"hotkey\":\"b\"}", "duplicate field `hotkey` at line 2 column 12"},
      {"a variant in the wrong case", R"({"mode":"Toggle"})",
       "unknown variant `Toggle`, expected `push` or `toggle` at line 1 column 16"},
      {"a unit variant holding a value", R"({"mode":{"toggle":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 19"},
      {"an enum object without members", R"({"mode":{}})",
       "invalid value: map, expected map with a single key at line 1 column 10"},
      {"an enum object with two members", R"({"style":{"formal":null,"casual":null}})",
       "invalid value: map, expected map with a single key at line 1 column 38"},
      {"null enum", R"({"mode":null})", "invalid type: null, expected enum HotkeyMode at line 1 column 12"},
      {"null text", R"({"hotkey":null})", "invalid type: null, expected a string at line 1 column 14"},
      {"a text for a boolean", R"({"sounds":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {"not an object", "[1]", "invalid type: sequence, expected struct Settings at line 1 column 3"},
      {"a byte-order mark", "\xEF\xBB\xBF{}", ""},
      {"text after the object", "{} x", ""},
      {"truncated", R"({"hotkey":"a")", ""},
      {"nesting of 128 levels", too_deep, ""},
      {"an unknown transfer method", R"({"ehr":{"systems":{"a":{"method":"Auto"}}}})",
       "unknown variant `Auto`, expected one of `auto`, `keyboard`, `stepwise`, `clipboard` at line 1 column 39"},
      {"tabs as a real", R"({"ehr":{"systems":{"a":{"tabsBetweenFields":2.0}}}})",
       "invalid type: floating point `2.0`, expected u8 at line 1 column 47"},
      {"negative tabs", R"({"ehr":{"systems":{"a":{"tabsBetweenFields":-1}}}})",
       "invalid value: integer `-1`, expected u8 at line 1 column 46"},
      {"tabs above 255", R"({"ehr":{"systems":{"a":{"tabsBetweenFields":300}}}})",
       "invalid value: integer `300`, expected u8 at line 1 column 47"},
      {"method twice", R"({"ehr":{"systems":{"a":{"method":"auto","method":"auto"}}}})",
       "duplicate field `method` at line 1 column 55"},
      {"systems twice", R"({"ehr":{"systems":{},"systems":{}}})", "duplicate field `systems` at line 1 column 33"},
      {"ehr of the wrong type", R"({"ehr":"x"})", "invalid type: string \"x\", expected struct EhrSettings at line 1 column 10"},
      {"a system of the wrong type", R"({"ehr":{"systems":{"a":5}}})",
       "invalid type: integer `5`, expected struct EhrSystemSettings at line 1 column 24"},
      {"an ehr array of three", R"({"ehr":[{},[],1]})",
       "invalid length 3, expected fewer elements in array at line 1 column 16"},
      {"a heading that is not text", R"({"ehr":{"learnHeadings":["a",1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto got = parse_settings(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(SettingsRead, EnumAndKeyHelpers) {
  EXPECT_EQ(transfer_method_from_name("stepwise"), TransferMethod::keyboard);
  EXPECT_EQ(transfer_method_from_name("clipboard"), TransferMethod::clipboard);
  // These helpers see a name or a value and not its source text, so their messages carry no line
  // and column.
  EXPECT_EQ(transfer_method_from_name("").error().message(),
            "unknown variant ``, expected one of `auto`, `keyboard`, `stepwise`, `clipboard`");
  EXPECT_EQ(read_enum_value(json::Value("casual")), WritingStyle::casual);
  EXPECT_EQ(read_enum_value(json::Value(1)).error().message(), "invalid type: integer `1`, expected enum WritingStyle");
  EXPECT_EQ(settings_field_from_key("micGain"), FieldKey(SettingsField::mic_gain));
  // Keys match by exact case, so a name that differs only in case goes to extra instead of being
  // an error.
  EXPECT_EQ(settings_field_from_key("MicGain"), FieldKey(ExtraKey{"MicGain"}));
  EXPECT_EQ(settings_field_from_key(""), FieldKey(ExtraKey{""}));
  auto systems = ehr_systems_from_value(*json::parse(R"({"a":["keyboard",2]})"));
  ASSERT_TRUE(systems.has_value());
  EXPECT_EQ(systems->at("a"), (EhrSystemSettings{TransferMethod::keyboard, 2}));
  EXPECT_EQ(ehr_systems_from_value(json::Value::array()).error().message(), "invalid type: sequence, expected a map");
}

// The file form of the default record, byte for byte.
constexpr std::string_view default_file = R"({
  "hotkey": "right_ctrl",
  "mode": "push",
  "language": "sv",
  "style": "formal",
  "stylePerCategory": {
    "chat": "casual",
    "ehr": "formal",
    "email": "conversational"
  },
  "micDeviceId": null,
  "noiseSuppression": false,
  "micGain": 1.0,
  "liveText": false,
  "sounds": true,
  "soundTheme": "subtle",
  "autostart": true,
  "ehr": {
    "systems": {},
    "learnHeadings": [
      "Kontaktorsak",
      "Anamnes",
      "Status",
      "Bedömning",
      "Plan",
      "Behandling",
      "Diagnos"
    ]
  }
})";

// Gives the write tests a record with the awkward cases: extra members in unsorted order, a
// control character, a gain of 3 that becomes 2.0, 12 tabs that become 10 and a stepwise method
// that becomes keyboard.
Settings rich_record() {
  auto s = parse_settings(R"({"zeta":[1,2.5],"alpha":{"y":null,"x":"\u001b"},"mode":"toggle","micGain":3,
    "micDeviceId":" Mic ","stylePerCategory":{},"ehr":{"systems":{"b":{"method":"stepwise","tabsBetweenFields":12},
    "a":["clipboard",3]},"learnHeadings":["Plan","Status"]}})");
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(s.has_value());
  normalize_settings(*s);
  return *s;
}

TEST(SettingsWrite, TheThreeForms) {
  Settings defaults = *parse_settings("{}");
  EXPECT_EQ(settings_to_file_text(defaults), default_file);

  Settings s = rich_record();
  // Known fields come in a fixed order, then the extra members sorted by key, so alpha precedes
  // zeta although zeta was read first. Nested objects and the systems are sorted as well. The gain
  // is written as 2.0 and not 2, which keeps it a real.
  EXPECT_EQ(settings_to_json(s),
            R"({"hotkey":"right_ctrl","mode":"toggle","language":"sv","style":"formal","stylePerCategory":{},)"
            R"("micDeviceId":" Mic ","noiseSuppression":false,"micGain":2.0,"liveText":false,"sounds":true,)"
            R"("soundTheme":"subtle","autostart":true,"ehr":{"systems":{"a":{"method":"clipboard","tabsBetweenFields":3},)"
            R"("b":{"method":"keyboard","tabsBetweenFields":10}},"learnHeadings":["Plan","Status"]},)"
            R"("alpha":{"x":"\u001b","y":null},"zeta":[1,2.5]})");

  // In the value form known and extra members share one object, sorted by byte. soundTheme comes
  // before sounds because upper-case T sorts below lower-case s.
  json::Value v = settings_to_value(s);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "autostart", "ehr", "hotkey", "language", "liveText", "micDeviceId",
                                            "micGain", "mode", "noiseSuppression", "soundTheme", "sounds", "style",
                                            "stylePerCategory", "zeta"}));
  EXPECT_EQ(*v.find("micGain"), json::Value(2.0));

  // Each form reads back as the same record.
  EXPECT_EQ(*parse_settings(settings_to_file_text(s)), s);
  EXPECT_EQ(*parse_settings(settings_to_json(s)), s);
  EXPECT_EQ(*settings_from_value(v), s);

  Settings gain;
  // Each double must come back exactly. 0.1 + 0.2 is 0.30000000000000004, so a writer rounding to
  // six digits would give 0.3 and fail. That value is also below 0.5, but parse_settings does not
  // clamp.
  for (double g : {0.5, 1.1, 0.1 + 0.2, 1.0 / 3.0}) {
    gain.mic_gain = g;
    EXPECT_EQ(parse_settings(settings_to_json(gain))->mic_gain, g) << g;
  }
  gain.mic_gain = NAN;
  EXPECT_NE(settings_to_json(gain).find(R"("micGain":null)"), std::string::npos);
}

TEST(SettingsWrite, MemberWritersForOtherMessages) {
  // The writers add a key and its value to an object that the caller opens and closes. The second
  // half shows the comma being put in when a member is already there.
  json::Writer w;
  w.begin_object();
  write_hotkey_mode(w, HotkeyMode::toggle);
  write_writing_style(w, WritingStyle::conversational);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"mode":"toggle","style":"conversational"})");
  json::Writer after;
  after.begin_object().member("type", "session.start");
  write_writing_style(after, WritingStyle::casual);
  after.end_object();
  EXPECT_EQ(after.str(), R"({"type":"session.start","style":"casual"})");
}

// GoogleTest builds a new fixture object for each test, so dir_ and its files are not shared
// between tests.
class SettingsSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morvane-settings-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The unnamed stream is closed at the end of its statement, so the text is in the file before
  // the caller goes on. Old content is cut off first.
  static void put(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(SettingsSave, CreatesMissingFoldersAndWritesTheFileForm) {
  auto path = dir_ / "roaming" / "ai.morvane.deradez" / "settings.json";
  Settings s = rich_record();
  ASSERT_TRUE(save_settings(path, s).has_value());
  EXPECT_EQ(slurp(path), settings_to_file_text(s));
  // Saving again replaces the whole file.
  ASSERT_TRUE(save_settings(path, Settings{}).has_value());
  EXPECT_EQ(slurp(path), default_file);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1) << "no temporary left";
}

TEST_F(SettingsSave, FailuresNameTheStepAndLeaveTheOldFile) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path&)> setup;  // answers the path to save to
    std::string message;  // with "{}" for the folder or file path
    bool folder;          // the message names the folder
  };
  const Case cases[] = {
      {"a file stands where the folder should be",
       [](const std::filesystem::path& d) {
         put(d / "blocker", "old");
         return d / "blocker" / "settings.json";
       },
       "creating config dir {}", true},
      {"the temporary file cannot be created",
       [](const std::filesystem::path& d) {
         // The name is 245 bytes, within the 255 that common Linux file systems allow, so the old
         // file can be made. The temporary's longer name is meant to go past that limit.
         auto p = d / (std::string(240, 's') + ".json");
         put(p, "old");
         return p;
       },
       "writing {}", false},
      {"a folder stands where the file should be",
       [](const std::filesystem::path& d) {
         // A file cannot be renamed over a folder. The parent is writable, so a temporary may
         // exist by the time this fails, and the count below checks that none is left.
         std::filesystem::create_directories(d / "settings.json" / "inner");
         return d / "settings.json";
       },
       "writing {}", false},
  };
  for (const auto& c : cases) {
    // What an earlier row left behind, such as the blocker file, must not reach the next one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto path = c.setup(dir_);
    auto before = std::filesystem::is_regular_file(path) ? slurp(path) : std::string();
    auto r = save_settings(path, Settings{});
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string named = fs::display(c.folder ? path.parent_path() : path);
    std::string want = c.message;
    want.replace(want.find("{}"), 2, named);
    EXPECT_EQ(r.error().message(), want) << c.name;
    EXPECT_GE(r.error().chain().size(), 2u) << c.name << ": the system's error is the cause";
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(slurp(path), before) << c.name;
    }
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) ++entries;
    }
    EXPECT_EQ(entries, 0u) << c.name << ": no temporary left";
  }
}

// A file that cannot be read as settings leaves it alone: the read fails without a record and
// only a complete valid write replaces the text.
TEST_F(SettingsSave, BadFilesDoNotRead) {
  for (std::string_view text : {R"({"hotkey":"F9","mode":)", "[]", "\xEF\xBB\xBF{}", "", "null", R"({"micGain":"1"})"}) {
    auto path = dir_ / "settings.json";
    put(path, text);
    auto contents = fs::read_file(path);
    ASSERT_TRUE(contents.has_value());
    // Parsing reports through its result alone and logs nothing. The records are checked before
    // the save, so they cover just the parse.
    log::Capture capture;
    auto parsed = parse_settings(*contents);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_FALSE(parsed.error().message().empty()) << text;
    EXPECT_TRUE(capture.records().empty()) << text;
    // A valid write afterwards replaces the broken text whole.
    ASSERT_TRUE(save_settings(path, Settings{}).has_value());
    EXPECT_EQ(slurp(path), settings_to_file_text(Settings{}));
    EXPECT_TRUE(parse_settings(slurp(path)).has_value());
  }
}

}  // namespace
}  // namespace morvane::settings
