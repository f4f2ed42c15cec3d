/*
 * Tries the storing, reading and clearing of tokens against a simulated vault, a simulated
 * data-protection service and files in the fixture's folder. Storing goes to the vault first and,
 * when that refuses, puts a protected value into the JSON token file; reading follows the same
 * order and ends in a text or in no token. The fakes behind store and protect are shared with the
 * code under test, so a failure switch stays on until a test turns it off. A log::Capture has to
 * exist before the call whose lines it should hold. The last test works on the simulated protector
 * alone.
 */
#include <algorithm>
#include <regex>

#include <sodium.h>

#include "auth/fixture.hpp"
#include "base/log.hpp"

namespace morvane::auth::testing {
namespace {

using Tokens = AuthTest;

TEST_F(Tokens, AccessTokenSources) {
  // What the vault and the fallback file hold, and which token (if any) is read.
  struct Case {
    const char* name;
    std::optional<platform::Bytes> vault;  // the accessToken credential's blob
    // Reads then fail even with a blob planted, which leaves the decision to the file.
    bool vault_fails;
    std::optional<std::string> file;  // tokens.json
    // No value means no token; an empty string is a token that was found and happens to be empty.
    std::optional<std::string> expected;
  };
  // A vault blob counts only if it is whole, valid UTF-16. The bytes 61 00 62 make one unit and a
  // half, so that row ends with the file's "f", while a blob of zero bytes is a valid empty token
  // and hides the file. In the file only a text value counts, and text without the protected form
  // is returned as it stands.
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, false, {}, {}},
      {"vault only", utf16le(u"tok-vault"), false, {}, "tok-vault"},
      {"vault wins over the file", utf16le(u"tok-vault"), false, R"({"accessToken":"tok-file"})", "tok-vault"},
      {"empty token in the vault counts", utf16le(u""), false, R"({"accessToken":"tok-file"})", ""},
      {"non-ASCII token", utf16le(u"t\u00f6k-\U0001D11E"), false, {}, "t\u00f6k-\U0001D11E"},
      {"plain legacy file value", {}, false, R"({"accessToken":"plain-token"})", "plain-token"},
      {"Base64 that is not protected stays plain", {}, false, R"({"accessToken":"dG9rZW4="})", "dG9rZW4="},
      {"vault failing reads the file", utf16le(u"tok-vault"), true, R"({"accessToken":"tok-file"})", "tok-file"},
      {"odd-length blob reads the file", platform::Bytes{0x61, 0x00, 0x62}, false, R"({"accessToken":"f"})", "f"},
      {"unpaired surrogate reads the file", utf16le(std::u16string(1, char16_t(0xD800))), false,
       R"({"accessToken":"f"})", "f"},
      {"number under the key", {}, false, R"({"accessToken":5})", {}},
      {"null under the key", {}, false, R"({"accessToken":null})", {}},
      {"only a refresh token", {}, false, R"({"refreshToken":"r"})", {}},
      {"duplicate key keeps the last", {}, false, R"({"accessToken":"a","accessToken":"b"})", "b"},
      {"array file", {}, false, R"(["accessToken"])", {}},
      {"broken JSON", {}, false, R"({"accessToken":"a")", {}},
      {"text after the object", {}, false, R"({"accessToken":"a"} x)", {}},
      {"white space around", {}, false, " \n{\"accessToken\":\"a\"}\t\n", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second row removes a credential that is already absent, so removing nothing has to count
    // as success for value() to go through.
    store->remove("accessToken.ai.morvane.deradez").value();
    std::filesystem::remove(state->token_file_path);
    store->fail_reads(c.vault_fails);
    if (c.vault) plant("accessToken", *c.vault);
    if (c.file) write(state->token_file_path, *c.file);
    log::Capture capture;
    EXPECT_EQ(read_access_token(*state), c.expected);
    // Falling back while reading is silent, even for a failing vault or a malformed file.
    EXPECT_TRUE(capture.records().empty());
    store->fail_reads(false);
  }
}

TEST_F(Tokens, StoreWritesTheWindowsLayout) {
  ASSERT_TRUE(store_token(*state, "accessToken", "t\u00f6k\U0001D11E"));
  auto c = store->credential("accessToken.ai.morvane.deradez");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user_name, "accessToken");
  EXPECT_EQ(c->target_alias, "");
  EXPECT_EQ(c->persist, platform::CredentialPersist::enterprise);
  // UTF-16 little endian with no terminator: t is 74 00, and U+1D11E becomes the pair D834 DD1E,
  // stored as 34 d8 1e dd. Three single units and one pair give ten bytes.
  EXPECT_EQ(c->blob, (platform::Bytes{'t', 0, 0xf6, 0, 'k', 0, 0x34, 0xd8, 0x1e, 0xdd}));
  EXPECT_FALSE(std::filesystem::exists(state->token_file_path));
  // A store that succeeds in the vault leaves the disk alone; not even the configuration folder is
  // created.
  EXPECT_FALSE(std::filesystem::exists(config));
  EXPECT_EQ(read_access_token(*state), "t\u00f6k\U0001D11E");
}

TEST_F(Tokens, FallbackProtectsAndNeverLogsTheToken) {
  store->fail_writes(true);
  log::Capture capture;
  ASSERT_TRUE(store_token(*state, "refreshToken", "refresh-secret-1"));
  ASSERT_TRUE(store_token(*state, "accessToken", "access-secret-1"));
  EXPECT_EQ(capture.texts("morvane_deradez_desktop::auth"),
            (std::vector<std::string>{
                "keychain unavailable for refreshToken (The RPC server is unavailable.); using file fallback",
                "keychain unavailable for accessToken (The RPC server is unavailable.); using file fallback"}));
  // Looks at the records of every target, not just the one compared above.
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
  }
  auto text = read(state->token_file_path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("secret"), std::string::npos);
  // The second store has to merge with the file the first one wrote. Keys come out sorted, so
  // accessToken stands first although refreshToken was stored before it.
  EXPECT_TRUE(std::regex_match(*text, std::regex(R"(\{"accessToken":"[A-Za-z0-9+/]+=*","refreshToken":"[A-Za-z0-9+/]+=*"\})")))
      << *text;
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(read_access_token(*state), "access-secret-1");
}

// A protected value this user cannot read back (a lost key, a service that refuses) is no token:
// its ciphertext must never become the Bearer token, and the reason is logged without it.
TEST_F(Tokens, AProtectedFileValueThatCannotBeUnprotectedIsNoToken) {
  store->fail_writes(true);
  ASSERT_TRUE(store_token(*state, "accessToken", "access-secret-1"));
  const auto own = read(state->token_file_path).value();

  // The same form made with another key: the sim's blobs are a magic, a nonce and a sealed box.
  auto foreign = protect->protect({'a', 'c', 'c', 'e', 's', 's', '-', 'x'}).value();
  // Starting at 4 keeps the magic, so the blob still has the protected form while its nonce and
  // box no longer match the key. The two asserts below check both halves of that.
  for (std::size_t i = 4; i < foreign.size(); ++i) foreign[i] ^= 0x5a;
  ASSERT_TRUE(protect->is_protected_form(foreign));
  ASSERT_FALSE(protect->unprotect(foreign));
  std::string b64(sodium_base64_encoded_len(foreign.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), foreign.data(), foreign.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating zero that sodium writes: 10 bytes would give 16
  // characters plus 1. Left in, that zero would end up inside the JSON string.
  b64.pop_back();

  struct Case {
    const char* name;
    std::string file;
    bool unprotect_fails;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"another key's blob", R"({"accessToken":")" + b64 + R"("})", false, "(the data is invalid)"},
      {"the service refuses", own, true, "(the data protection service is unavailable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(state->token_file_path, c.file);
    protect->fail_unprotect(c.unprotect_fails);
    log::Capture capture;
    // Unlike a plain legacy value, which is returned as text, a value with the protected form that
    // cannot be opened gives no token.
    EXPECT_EQ(read_access_token(*state), std::nullopt);
    // Off again before the read after the loop, which needs a working service.
    protect->fail_unprotect(false);
    const auto lines = capture.texts("morvane_deradez_desktop::auth");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "the protected access token in tokens.json cannot be unprotected " + c.log +
                            "; treating it as absent");
    EXPECT_EQ(lines[0].find(b64.substr(0, 12)), std::string::npos);
  }
  // Readable again once the service answers.
  write(state->token_file_path, own);
  EXPECT_EQ(read_access_token(*state), "access-secret-1");
}

TEST_F(Tokens, CredentialBlobLimit) {
  // 1280 UTF-16 units fit the vault's 2560 bytes; one more goes to the file.
  ASSERT_TRUE(store_token(*state, "accessToken", std::string(1280, 'a')));
  EXPECT_EQ(store->credential("accessToken.ai.morvane.deradez")->blob.size(), 2560u);
  EXPECT_FALSE(std::filesystem::exists(state->token_file_path));

  // Without this the first token would still be in the vault, and both the size check and the
  // final read would see it.
  store->remove("accessToken.ai.morvane.deradez").value();
  // A surrogate pair is two units: 1279 + 2 = 1281.
  std::string token = std::string(1279, 'b') + "\U0001F600";
  log::Capture capture;
  // A token over the limit is handled like an unavailable vault: one warning, then the file, and
  // the caller still gets success.
  ASSERT_TRUE(store_token(*state, "accessToken", token));
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_TRUE(capture.texts()[0].starts_with("keychain unavailable for accessToken (")) << capture.texts()[0];
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(read_access_token(*state), token);
}

TEST_F(Tokens, FallbackRewritesAnUnusableFileAndKeepsOtherKeys) {
  store->fail_writes(true);
  struct Case {
    const char* before;
    std::regex after;
  };
  // An array or broken JSON is replaced by an object with the one key. A readable object keeps its
  // other members, nested ones included, and keys are sorted at each level: capitals come first,
  // so Alpha precedes accessToken, and b, a inside zeta becomes a, b.
  const std::vector<Case> cases = {
      {R"(["x"])", std::regex(R"(\{"accessToken":"[^"]+"\})")},
      {"{broken", std::regex(R"(\{"accessToken":"[^"]+"\})")},
      {R"({"zeta":{"b":1,"a":[1.5,null]},"accessToken":"old","Alpha":true})",
       std::regex(R"(\{"Alpha":true,"accessToken":"[^"]+","zeta":\{"a":\[1.5,null\],"b":1\}\})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    write(state->token_file_path, c.before);
    ASSERT_TRUE(store_token(*state, "accessToken", "new-token"));
    auto text = read(state->token_file_path).value_or("");
    EXPECT_TRUE(std::regex_match(text, c.after)) << text;
    EXPECT_EQ(read_access_token(*state), "new-token");
  }
}

TEST_F(Tokens, FallbackFailures) {
  store->fail_writes(true);
  write(state->token_file_path, R"({"accessToken":"old"})");

  // With the vault refusing writes and protection failing, neither place can take the token, so
  // the store has to report an error.
  protect->fail_protect(true);
  auto st = store_token(*state, "accessToken", "new-token");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "writing token fallback file");
  EXPECT_EQ(st.error().chain().size(), 2u);
  // Protection fails before the file is touched, so the old value survives.
  EXPECT_EQ(read(state->token_file_path), R"({"accessToken":"old"})");
  protect->fail_protect(false);

  // A folder that cannot be created: the configuration path is a file.
  std::filesystem::remove_all(config);
  write(dir / "config", "not a folder");
  // The vault's write failure has to outlast this rebuild; otherwise the store would succeed there
  // and never reach the folder.
  build_state("http://127.0.0.1:9");
  st = store_token(*state, "accessToken", "new-token");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "writing token fallback file");
  EXPECT_EQ(st.error().chain().size(), 2u);
}

TEST_F(Tokens, ClearTokensForgetsEverything) {
  ASSERT_TRUE(store_token(*state, "accessToken", "a"));
  ASSERT_TRUE(store_token(*state, "refreshToken", "r"));
  // Planted by hand, because the stores above went to the vault and wrote no file.
  write(state->token_file_path, R"({"accessToken":"file"})");
  save_auth_cache(*state, ProfileCache{"e@x", "Org", "pro", "wss://g"});
  state->pending_device_code.set("code");
  ASSERT_TRUE(std::filesystem::exists(state->auth_cache_path));

  // Opened before the first clear so that the final check covers both clears.
  log::Capture capture;
  clear_tokens(*state);
  EXPECT_EQ(store->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(state->token_file_path));
  EXPECT_FALSE(std::filesystem::exists(state->auth_cache_path));
  EXPECT_EQ(state->profile_cache.get(), ProfileCache{});
  EXPECT_EQ(state->pending_device_code.get(), std::nullopt);
  // Gone from both places: the file is not there to fall back to.
  store->fail_reads(true);
  EXPECT_EQ(read_access_token(*state), std::nullopt);
  // Nothing left to clear, and a failing vault: still quiet.
  store->fail_deletes(true);
  clear_tokens(*state);
  EXPECT_TRUE(capture.records().empty());
}

TEST(CredentialEntry, TargetNames) {
  auto e = credential_entry("accessToken");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->target_name, "accessToken.ai.morvane.deradez");
  EXPECT_EQ(credential_entry("refreshToken")->target_name, "refreshToken.ai.morvane.deradez");
  // An empty key would give the target name ".ai.morvane.deradez"; it is refused instead.
  auto bad = credential_entry("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "opening keychain entry");
}

TEST_F(Tokens, ReadTokenFileDuplicatesKeepTheLast) {
  write(state->token_file_path, R"({"a":1,"b":"x","a":[2]})");
  auto m = read_token_file(state->token_file_path);
  ASSERT_EQ(m.size(), 2u);
  // The later [2] replaces the 1 although its type differs, so three members in the text end as
  // two.
  EXPECT_EQ(m.at("a"), json::Value(json::Array{json::Value(2u)}));
  // A file that does not exist reads as an empty map, not as an error.
  EXPECT_TRUE(read_token_file(dir / "missing.json").empty());
}

TEST(SimDataProtection, IsAuthenticated) {
  platform::sim::SimDataProtection protector;
  auto* protect = &protector;
  auto blob = protect->protect({'t', 'o', 'k'});
  ASSERT_TRUE(blob);
  EXPECT_EQ(protect->unprotect(*blob).value(), (platform::Bytes{'t', 'o', 'k'}));
  EXPECT_EQ(std::search(blob->begin(), blob->end(), std::begin("tok"), std::end("tok") - 1), blob->end());
  auto changed = *blob;
  // One flipped bit in the last byte must be enough for unprotect to refuse the blob.
  changed.back() ^= 1;
  EXPECT_FALSE(protect->unprotect(changed));
  EXPECT_FALSE(protect->unprotect(platform::Bytes(10, 0)));
  // Another protector in the same process is the same user.
  EXPECT_TRUE(platform::sim::SimDataProtection().unprotect(*blob));
}

}  // namespace
}  // namespace morvane::auth::testing
