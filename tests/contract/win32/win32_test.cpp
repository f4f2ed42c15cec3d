// Win32-only behaviour beside the shared contract: exact registry layouts, command-line quoting,
// the Windows branches of base (files, random identifiers, Unicode without ICU).

#include <windows.h>
#include <shellapi.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "contract/host.hpp"
#include "platform/win32/common.hpp"
#include "platform/win32/platform.hpp"
#include "platform/win32/privacy.hpp"
#include "platform/win32/registry.hpp"
#include "platform/win32/shell.hpp"
#include "platform/win32/single_instance.hpp"
#include "platform/win32/vault.hpp"

namespace morvane::platform::win32 {
namespace {

// Splits a command line with the system's own parser, so the quoting is checked against Windows
// and not against a second copy of our rules. CommandLineToArgvW returns one block holding both
// the pointers and the texts. The strings must therefore be copied into `out` before the single
// LocalFree, which makes every pointer in `argv` invalid.
std::vector<std::wstring> split(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(argv, argv + n);
  LocalFree(argv);
  return out;
}

TEST(Win32, CommandLineQuotingRoundTrips) {
  // Each row starts with an executable because CommandLineToArgvW reads the first argument by
  // simpler rules, without backslash escapes. The later arguments cover the hard cases. An empty
  // one has to be written as a pair of quotes or it disappears, and `C:\dir with space\` needs its
  // last backslash doubled inside the quotes, or that backslash would escape the closing quote.
  const std::vector<std::vector<std::wstring>> cases = {
      {L"C:\\prog.exe", L"plain"},
      {L"C:\\Program Files\\Morvane\\morvane.exe", L"två ord", L""},
      {L"x.exe", L"say \"hi\"", L"trailing\\", L"in\\\"side", L"C:\\dir with space\\"},
      {L"x.exe", L"\t", L"\\\\server\\share"},
  };
  for (const auto& args : cases) {
    const std::wstring line = quote_command_line(args);
    EXPECT_EQ(split(line), args) << from_wide(line);
  }
}

TEST(Win32, UserStringsRoundTripAndVanish) {
  const std::string key = "Software\\MorvaneContract\\" + contract::unique_name("strings");
  // The outer value() demands that the read succeeded and the inner nullopt says nothing is
  // stored, so a key that does not exist yet is an answer and not an error.
  EXPECT_EQ(user_string(key, "namn").value(), std::nullopt);
  ASSERT_TRUE(set_user_string(key, "namn", "värde ✓"));
  EXPECT_EQ(user_string(key, "namn").value(), "värde ✓");
  // An empty value name addresses the key's default value, which is stored apart from `namn`.
  ASSERT_TRUE(set_user_string(key, "", "standard"));
  EXPECT_EQ(user_string(key, "").value(), "standard");
  ASSERT_TRUE(delete_user_value(key, "namn"));
  EXPECT_EQ(user_string(key, "namn").value(), std::nullopt);
  // Deleting a value that is already gone still succeeds, so callers need not check for it first.
  EXPECT_TRUE(delete_user_value(key, "namn"));
  ASSERT_TRUE(delete_user_tree(key));
  EXPECT_EQ(user_string(key, "").value(), std::nullopt);
  // An empty path would mean the root of the user's hive itself, so it must be refused before
  // anything is deleted.
  EXPECT_FALSE(delete_user_tree(""));
}

TEST(Win32, UrlSchemeRegistration) {
  const std::string scheme = contract::unique_name("morvane-contract");
  // The path holds spaces on purpose: without the quotes expected around it in the command below,
  // it would split into several arguments.
  const std::string exe = "C:\\Program Files\\Morvane\\Morvane Deradez.exe";
  ASSERT_TRUE(register_url_scheme(scheme, exe));
  const std::string key = "Software\\Classes\\" + scheme;
  EXPECT_EQ(user_string(key, "").value(), "URL:" + scheme + " protocol");
  // Windows recognises a scheme by the presence of this value, not by its data. The comparison
  // with "" also tells an empty value from a missing one, which would be nullopt.
  EXPECT_EQ(user_string(key, "URL Protocol").value(), "");
  EXPECT_EQ(user_string(key + "\\DefaultIcon", "").value(), exe + ",0");
  // The shell puts the URL in place of `%1`, and the quotes around it keep the URL one argument.
  EXPECT_EQ(user_string(key + "\\shell\\open\\command", "").value(), "\"" + exe + "\" \"%1\"");
  EXPECT_TRUE(delete_user_tree(key));

  // The scheme becomes a key name below Software\Classes, so a backslash in it would write to some
  // other key.
  for (std::string_view bad : {"", "a\\b", "..\\Run", "has space"}) {
    EXPECT_FALSE(register_url_scheme(bad, exe)) << bad;
  }
}

TEST(Win32, AutostartValueStartsThisExecutableQuoted) {
  Win32Autostart autostart;
  const std::string name = contract::unique_name("MorvaneContract");
  ASSERT_TRUE(autostart.enable(name, {"--hidden", "två ord"}));
  const std::string exe = executable_path().value();
  // `--hidden` stays bare and `två ord` is quoted for its space, while the executable is expected
  // in quotes whether or not its path has one.
  EXPECT_EQ(user_string(run_key, name).value(), "\"" + exe + "\" --hidden \"två ord\"");
  ASSERT_TRUE(autostart.disable(name));
  EXPECT_EQ(user_string(run_key, name).value(), std::nullopt);
}

// The user's consent is a real setting: the case puts back what it found.
class ConsentRestorer {
 public:
  // A read that fails and a value that does not exist both end as nullopt here, and the destructor
  // answers nullopt by deleting the value.
  ConsentRestorer() : before_(user_string(microphone_consent_key, "Value").value_or(std::nullopt)) {}
  ~ConsentRestorer() {
    if (before_) (void)set_user_string(microphone_consent_key, "Value", *before_);
    else (void)delete_user_value(microphone_consent_key, "Value");
  }

 private:
  std::optional<std::string> before_;
};

TEST(Win32, MicrophoneConsentIsThePrivacySetting) {
  // Declared before the first ASSERT: a fatal failure returns from the case early, and the
  // destructor still restores the setting.
  ConsentRestorer restore;
  auto platform = make_platform();
  ASSERT_NE(platform.privacy, nullptr);
  struct Case {
    std::optional<std::string_view> value;
    Consent consent;
  };
  // The rows run in order on one privacy object. `Allow` comes again after other values, and the
  // value is removed last, so an answer remembered from an earlier row would fail.
  for (const Case& c : {Case{"Allow", Consent::allowed}, Case{"Deny", Consent::denied}, Case{"Prompt", Consent::unknown},
                        Case{"", Consent::unknown}, Case{"Allow", Consent::allowed}, Case{std::nullopt, Consent::unknown}}) {
    if (c.value) ASSERT_TRUE(set_user_string(microphone_consent_key, "Value", *c.value));
    else ASSERT_TRUE(delete_user_value(microphone_consent_key, "Value"));
    EXPECT_EQ(platform.privacy->microphone_consent(), c.consent) << c.value.value_or("(no value)");
  }
  // A key that does not exist, and a value of another type, are unknown too.
  EXPECT_EQ(Win32Privacy("Software\\MorvaneContract\\" + contract::unique_name("consent")).microphone_consent(),
            Consent::unknown);
  const std::string typed = "Software\\MorvaneContract\\" + contract::unique_name("consent-dword");
  HKEY key = nullptr;
  // Written with the raw API because the value must have a type other than text, which
  // set_user_string cannot give it.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, to_wide(typed)->c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(key);
  EXPECT_EQ(Win32Privacy(typed).microphone_consent(), Consent::unknown);
  EXPECT_TRUE(delete_user_tree(typed));
}

TEST(Win32, ErrorsCarryTheSystemsText) {
  const std::string text = system_message(ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(text.empty());
  // System message texts normally end with a line break, which would split a log line, so the
  // helper has to strip it.
  EXPECT_NE(text.back(), '\n');
  // rfind with position 0 matches only at the start, so this is a "does not start with" check.
  EXPECT_EQ(text.rfind("system error", 0), std::string::npos) << text;

  Win32CredentialStore store;
  // One byte more than the store accepts. The refusal must read exactly like the system's own text
  // for an invalid parameter.
  auto r = store.write({"x.contract.morvane", "u", "", "", Bytes(CredentialStore::max_blob_bytes + 1), {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), text);
}

TEST(Win32, OpenUrlRefusesLocalFiles) {
  Win32Shell shell;
  // The upper-case `FILE:` row shows that the scheme is compared without regard to case, and
  // `calc.exe` and "" have no scheme at all.
  for (std::string_view url : {"C:\\Windows\\System32\\calc.exe", "file:///C:/Windows/System32/calc.exe",
                               "FILE:C:/x", "calc.exe", ""}) {
    EXPECT_FALSE(shell.open_url(url)) << url;
  }
}

TEST(Win32, EnvironmentVariables) {
  Win32Environment env;
  const std::wstring name = L"MORVANE_CONTRACT_VAR";
  SetEnvironmentVariableW(name.c_str(), L"värde");
  EXPECT_EQ(env.get("MORVANE_CONTRACT_VAR"), "värde");
  // A variable set to nothing is still set. GetEnvironmentVariableW returns 0 both for this and
  // for a missing variable, so the two have to be told apart in another way.
  SetEnvironmentVariableW(name.c_str(), L"");
  EXPECT_EQ(env.get("MORVANE_CONTRACT_VAR"), "");
  // A null value deletes the variable, unlike the empty text above.
  SetEnvironmentVariableW(name.c_str(), nullptr);
  EXPECT_EQ(env.get("MORVANE_CONTRACT_VAR"), std::nullopt);
  EXPECT_EQ(env.get(""), std::nullopt);
}

TEST(Win32, SecondLaunchMessageRefusesBrokenData) {
  const SecondLaunch launch{{"a.exe", "", "två"}, "C:\\"};
  const std::string good = encode_second_launch(launch);
  auto back = decode_second_launch(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);
  // One byte short, one byte too many, a short handmade message and no data at all. The handmade
  // one passes its length, 6, because a C string would end at the first zero byte.
  for (const std::string& bad : {good.substr(0, good.size() - 1), good + "x", std::string("\x05\0\0\0ab", 6), std::string()}) {
    EXPECT_FALSE(decode_second_launch(bad));
  }
}

// ---- the Windows branches of base ----

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name has letters outside ASCII to prove that paths stay wide all the way, and the
    // identifier keeps runs at the same time apart.
    dir_ = std::filesystem::temp_directory_path() / std::filesystem::path(L"morvane-åäö-" +
                                                                          *to_wide(base::uuid_v4()));
    std::filesystem::create_directories(dir_);
  }
  // Runs after a fatal failure in the case body as well, so the folder does not stay behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(Win32Files, ReplaceFileIsWholeAndLeavesNoTemporaries) {
  const auto path = dir_ / std::filesystem::path(L"inställningar ✓.json");
  ASSERT_TRUE(fs::replace_file(path, "första"));
  // Short, then 100005 bytes, then empty: each read must give exactly the last text, with nothing
  // left over from a longer one before it.
  ASSERT_TRUE(fs::replace_file(path, std::string(100000, 'x') + "sista"));
  EXPECT_EQ(fs::read_file(path).value(), std::string(100000, 'x') + "sista");
  ASSERT_TRUE(fs::replace_file(path, ""));
  EXPECT_EQ(fs::read_file(path).value(), "");
  // After three replacements the folder may hold only the target, so a forgotten temporary file
  // would make the count 2 or more.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(Win32Files, FailuresCarryTheSystemsText) {
  auto missing = fs::read_file(dir_ / "saknas.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), system_message(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::read_file(dir_));
  // The parent folder does not exist, and replace_file must fail instead of creating it.
  EXPECT_FALSE(fs::replace_file(dir_ / "ingen mapp" / "fil.txt", "x"));
}

TEST(Win32Base, UuidsAreVersionFourAndDistinct) {
  const std::string a = base::uuid_v4();
  const std::string b = base::uuid_v4();
  EXPECT_TRUE(base::is_uuid_v4(a)) << a;
  EXPECT_TRUE(base::is_uuid_v4(b)) << b;
  EXPECT_NE(a, b);
}

TEST(Win32Base, UnicodeWithoutIcu) {
  struct Lower {
    std::string_view in, out;
  };
  // The result can be longer than the input: `İ` is two bytes and becomes `i` with a combining dot
  // above, three bytes. `ΣΑ` is the counterpart of `ΟΔΟΣ`: a sigma with a letter after it takes
  // the ordinary small form.
  for (const Lower& c : {Lower{"ÅÄÖ Abc", "åäö abc"}, Lower{"İ", "i\xCC\x87"}, Lower{"ΟΔΟΣ", "οδος"},
                         Lower{"ΣΑ", "σα"}, Lower{"", ""}}) {
    const std::string got = unicode::to_lower(c.in);
    // Sigma at the end of a word has its own small letter, U+03C2. The expected text spells its
    // bytes out, CF 82, because the two small sigmas are easy to confuse in an editor.
    const bool final_sigma = c.in == "ΟΔΟΣ";
    EXPECT_EQ(got, final_sigma ? "οδο\xCF\x82" : std::string(c.out)) << c.in;
  }
  // A no-break space, an em space and a blank in front, a tab and an ideographic space behind:
  // trimming only ASCII blanks would leave three of them.
  EXPECT_EQ(unicode::trim("\xC2\xA0\u2003 text\t\u3000"), "text");
  EXPECT_TRUE(unicode::is_blank("\u2028 \u00A0"));
  EXPECT_FALSE(unicode::is_whitespace(U'\u200B'));  // zero-width space is not White_Space
  EXPECT_TRUE(unicode::is_alphabetic(U'å'));
  EXPECT_FALSE(unicode::is_alphabetic(U'7'));
  EXPECT_TRUE(unicode::is_numeric(U'7'));
  EXPECT_FALSE(unicode::is_numeric(U'x'));
  EXPECT_TRUE(unicode::is_alphanumeric(U'ß'));
}

}  // namespace
}  // namespace morvane::platform::win32
