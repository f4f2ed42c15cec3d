// minisign keys and signatures: the configured key form, both signature algorithms, every way a
// signature can be wrong, and signatures made and checked by the real minisign tool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/fs.hpp"
#include "framework/minisign.hpp"
#include "manifest/app_config.hpp"
#include "fixture.hpp"
#include "peers/update_service/update_service.hpp"

namespace morvane::framework::minisign {
namespace {

using ::testing::HasSubstr;
using testing::line_of;
using testing::TempDir;
using testing::with_line;

// The explicit length 20 keeps the bytes after the embedded NUL; without it the literal would end
// after three bytes. The whole package is 3020 bytes.
const std::string package = std::string("MZ\x90\0installer bytes\n", 20) + std::string(3000, 'x');

TEST(MinisignKey, TheConfiguredFormIsTheWholeKeyFileInBase64) {
  peers::SigningKey signer;
  auto key = parse_configured_public_key(signer.configured_key());
  ASSERT_TRUE(key) << key.error().full();
  EXPECT_EQ(key->key_id, signer.key_id());
  // 152 Base64 characters stand for 112 to 114 bytes, so the comment line must be included: the
  // 42-byte key by itself would take 56.
  EXPECT_EQ(signer.configured_key().size(), 152u);

  // The project's built-in default decodes to a minisign key file too.
  auto builtin = manifest::built_in_config().updater.pubkey;
  // Decoded in two steps here, Base64 and then the key file, so a failure shows which layer is
  // wrong.
  auto file = base64_decode(builtin);
  ASSERT_TRUE(file);
  auto parsed = parse_public_key_file(*file);
  ASSERT_TRUE(parsed) << parsed.error().full();
  // Pins the built-in key by its id, so replacing the default key means changing this text too.
  EXPECT_EQ(key_id_text(parsed->key_id), "1216375D569E8793");
}

TEST(MinisignKey, RefusesWhatIsNotAKeyFile) {
  peers::SigningKey signer;
  std::string file = signer.public_key_file();
  // Takes what follows the comment line and drops the final newline, leaving the bare Base64 key
  // line that the cases below rearrange.
  std::string key_line = file.substr(file.find('\n') + 1);
  key_line.pop_back();
  struct Case {
    const char* name;
    std::string configured;
  };
  // Each entry breaks one thing. "Ed12345678" decodes to 10 bytes where a key needs 42 (2 for the
  // algorithm, 8 for the key id, 32 for the key), while "XX" with 40 more bytes has the right
  // length and fails on the algorithm alone.
  const Case cases[] = {
      {"not base64", "not base64!"},
      {"the key line alone", base64_encode(key_line)},
      {"the key line's own base64", key_line},
      {"no comment line", base64_encode("comment\n" + key_line + "\n")},
      {"a third line", base64_encode(file + "extra\n")},
      {"short key", base64_encode("untrusted comment: k\n" + base64_encode("Ed12345678") + "\n")},
      {"another algorithm", base64_encode("untrusted comment: k\n" + base64_encode("XX" + std::string(40, 'k')) + "\n")},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_configured_public_key(c.configured)) << c.name;
}

// The prehashed form signs a BLAKE2b hash of the package and the legacy form signs the package
// itself, so both paths through verify() are needed. The last check covers a package of zero
// bytes.
TEST(MinisignVerify, AcceptsThePrehashedAndTheLegacyForm) {
  peers::SigningKey signer;
  auto key = parse_configured_public_key(signer.configured_key());
  ASSERT_TRUE(key);
  EXPECT_TRUE(verify(*key, signer.sign(package), package));
  peers::SigningKey::Options legacy;
  legacy.prehashed = false;
  EXPECT_TRUE(verify(*key, signer.sign(package, legacy), package));
  EXPECT_TRUE(verify(*key, signer.sign(""), ""));
}

TEST(MinisignVerify, RefusesEveryWrongSignature) {
  peers::SigningKey signer;
  peers::SigningKey stranger;
  auto key = *parse_configured_public_key(signer.configured_key());
  const std::string good = signer.sign(package);
  // A signature file has four lines, counted from 0: untrusted comment, signature, trusted
  // comment, and the global signature over the signature and the trusted comment.
  const std::string sig_line = line_of(good, 1);
  auto raw_sig = *base64_decode(sig_line);

  // The same key id with another key's signature: the id matches, the signature does not.
  auto stranger_raw = *base64_decode(line_of(stranger.sign(package), 1));
  // The decoded line is 2 bytes of algorithm, 8 of key id and 64 of signature. Only bytes 2 to 9
  // come from our key, so the id check passes and the signature check has to refuse it.
  std::string same_id_raw = stranger_raw.substr(0, 2) + raw_sig.substr(2, 8) + stranger_raw.substr(10);

  std::string other_alg = raw_sig;
  // Turns the second algorithm letter into one that is neither the "d" of the legacy form nor the
  // "D" of the prehashed one.
  other_alg[1] = 'X';

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;
  };
  // The expected texts also fix which check reports first. A changed trusted comment leaves the
  // package signature valid, so the global signature must catch it. Cutting the signature line to
  // 40 characters still leaves valid Base64, but of 30 bytes instead of 74, so the length must be
  // checked.
  const Case cases[] = {
      {"another key", stranger.sign(package), package, "signature made with another key: key id"},
      {"another key under our key id", with_line(good, 1, base64_encode(same_id_raw)), package,
       "signature verification failed"},
      {"changed package", good, package + "!", "signature verification failed"},
      {"cut package", good, package.substr(0, package.size() - 1), "signature verification failed"},
      {"changed trusted comment", with_line(good, 2, "trusted comment: timestamp:1766793600\tfile:other"), package,
       "trusted comment verification failed"},
      {"legacy algorithm claimed for a prehashed signature",
       with_line(good, 1, base64_encode("Ed" + raw_sig.substr(2))), package, "signature verification failed"},
      {"unknown algorithm", with_line(good, 1, base64_encode(other_alg)), package, "unsupported signature algorithm"},
      {"truncated file", good.substr(0, good.size() / 2), package, "invalid signature"},
      {"truncated signature line", with_line(good, 1, sig_line.substr(0, 40)), package, "invalid signature"},
      {"garbage", "this is not a signature", package, "invalid signature"},
      {"garbage base64 lines", with_line(with_line(good, 1, "!!!!"), 3, "????"), package, "invalid signature"},
      {"no trusted comment", with_line(good, 2, "comment: x"), package, "trusted comment is missing"},
      {"empty", "", package, "invalid signature"},
  };
  for (const auto& c : cases) {
    auto ok = verify(key, c.signature, c.data);
    // Fatal, because error() on the next line needs a failed result.
    ASSERT_FALSE(ok) << c.name;
    EXPECT_THAT(ok.error().full(), HasSubstr(c.error)) << c.name;
  }
}

// ---- the real tool -----------------------------------------------------------------------------

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()); }

TEST(MinisignTool, SignaturesOfTheToolVerifyAndOursVerifyWithTheTool) {
  if (sh("command -v minisign") != 0) GTEST_SKIP() << "minisign is not installed (scripts/deps installs it)";
  TempDir dir;
  // Quotes each path for the shell, since the commands are built as plain text.
  auto p = [&](const char* name) { return "'" + (dir.path / name).string() + "'"; };
  {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool reads it.
    std::ofstream(dir.path / "package.exe", std::ios::binary) << package;
  }
  // -W makes a key without a password; sh() gives the tool no input, so a prompt could not be
  // answered.
  ASSERT_EQ(sh("minisign -G -W -p " + p("key.pub") + " -s " + p("key.sec")), 0);
  auto pub = fs::read_file(dir.path / "key.pub");
  ASSERT_TRUE(pub);
  // The tool writes a plain key file, so it is wrapped in Base64 to get the configured form.
  auto key = parse_configured_public_key(base64_encode(*pub));
  ASSERT_TRUE(key) << key.error().full();

  // The tool's default (prehashed) and its legacy form, with a trusted comment of our choice.
  ASSERT_EQ(sh("minisign -S -s " + p("key.sec") + " -m " + p("package.exe") + " -x " + p("ed.minisig") +
               " -t 'morvane 0.4.0'"),
            0);
  ASSERT_EQ(sh("minisign -S -l -s " + p("key.sec") + " -m " + p("package.exe") + " -x " + p("legacy.minisig")), 0);
  for (const char* name : {"ed.minisig", "legacy.minisig"}) {
    auto sig = fs::read_file(dir.path / name);
    ASSERT_TRUE(sig) << name;
    auto ok = verify(*key, *sig, package);
    EXPECT_TRUE(ok) << name << ": " << (ok ? "" : ok.error().full());
    EXPECT_FALSE(verify(*key, *sig, package + "x")) << name;
  }
  auto ed = *fs::read_file(dir.path / "ed.minisig");
  EXPECT_EQ(line_of(ed, 2), "trusted comment: morvane 0.4.0");
  // The package is unchanged here, so the refusal has to come from the signature over the trusted
  // comment.
  EXPECT_FALSE(verify(*key, with_line(ed, 2, "trusted comment: morvane 9.9.9"), package));

  // Our signer's files are ones the tool accepts.
  peers::SigningKey signer;
  {
    std::ofstream(dir.path / "ours.pub", std::ios::binary) << signer.public_key_file();
    std::ofstream(dir.path / "ours.minisig", std::ios::binary) << signer.sign(package);
    peers::SigningKey::Options legacy;
    legacy.prehashed = false;
    std::ofstream(dir.path / "ours-legacy.minisig", std::ios::binary) << signer.sign(package, legacy);
  }
  EXPECT_EQ(sh("minisign -V -p " + p("ours.pub") + " -m " + p("package.exe") + " -x " + p("ours.minisig")), 0);
  EXPECT_EQ(sh("minisign -V -p " + p("ours.pub") + " -m " + p("package.exe") + " -x " + p("ours-legacy.minisig")), 0);
  // The counter-check: the tool refuses our signature under its own key, so the two zero exit
  // codes above mean a real match.
  EXPECT_NE(sh("minisign -V -p " + p("key.pub") + " -m " + p("package.exe") + " -x " + p("ours.minisig")), 0);
}

}  // namespace
}  // namespace morvane::framework::minisign
