/*
 * Stores credentials and protects data through the platform, then reads both back and tries the
 * refusals. The credential cases work under unique names and check the store after each write or
 * removal, including a write that is refused for its size. The protection case turns plain bytes
 * into a blob and back, then damages the blob and expects an error instead of altered data.
 */
#include "contract/host.hpp"
#include "platform/credentials.hpp"
#include "platform/protect.hpp"

namespace morvane::contract {
namespace {

using platform::Bytes;
using platform::CredentialPersist;
using platform::CredentialStore;
using platform::GenericCredential;

// Low byte first, whatever the machine's own order: u"ö" (U+00F6) becomes F6 00. Units are copied
// one by one, so a surrogate pair gives four bytes.
Bytes utf16le(std::u16string_view s) {
  Bytes out;
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST_F(Contract, CredentialRoundTripReplaceAndDelete) {
  auto& store = *p().credentials;
  const std::string name = unique_name("accessToken.contract.morvane");
  ASSERT_EQ(store.read(name).value(), std::nullopt);

  GenericCredential c{name, "accessToken", "", "", utf16le(u"tök-én"), CredentialPersist::enterprise};
  ASSERT_TRUE(store.write(c));
  EXPECT_EQ(store.read(name).value(), c.blob);

  c.blob = utf16le(u"andra");
  // Same name, new blob: the write replaces the entry, so the one removal below leaves nothing
  // behind.
  ASSERT_TRUE(store.write(c));
  EXPECT_EQ(store.read(name).value(), c.blob);

  EXPECT_EQ(store.remove(name).value(), true);
  EXPECT_EQ(store.read(name).value(), std::nullopt);
  // Removing an absent credential is a success that answers false, distinct from a failed call.
  EXPECT_EQ(store.remove(name).value(), false);
}

TEST_F(Contract, CredentialBlobLimit) {
  auto& store = *p().credentials;
  struct Case {
    std::size_t bytes;
    bool ok;
  };
  // The limit is inclusive: an empty blob and one of exactly max_blob_bytes are stored, one byte
  // more is refused.
  for (const Case& c : {Case{0, true}, Case{CredentialStore::max_blob_bytes, true},
                        Case{CredentialStore::max_blob_bytes + 1, false}}) {
    // A fresh name each round, so the refused write cannot appear stored because of an earlier
    // one.
    const std::string name = unique_name("limit.contract.morvane");
    Bytes blob(c.bytes);
    // Varied bytes reveal a shifted or cut blob; the value wraps at 256, so index 37 gives 259 -
    // 256 = 3.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
    auto written = store.write({name, "u", "", "", blob, CredentialPersist::local_machine});
    EXPECT_EQ(written.has_value(), c.ok) << c.bytes;
    if (written) {
      EXPECT_EQ(store.read(name).value(), blob) << c.bytes;
      (void)store.remove(name);
    } else {
      EXPECT_FALSE(written.error().message().empty());
      EXPECT_EQ(store.read(name).value(), std::nullopt) << "nothing is written";
    }
  }
  EXPECT_FALSE(store.write({"", "u", "", "", Bytes{1}, CredentialPersist::local_machine}));
}

TEST_F(Contract, ProtectedDataRoundTripsAndRefusesChanges) {
  auto& dp = *p().protect;
  // (An empty text is left out: Wine's DPAPI refuses to protect nothing.)
  for (const Bytes& plain : {Bytes{'h', 'e', 'm', 'l', 'i', 'g', 't'}, Bytes(3000, 0xA5)}) {
    auto blob = dp.protect(plain);
    ASSERT_TRUE(blob) << blob.error().full();
    EXPECT_NE(*blob, plain);
    auto back = dp.unprotect(*blob);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, plain);

    // Changed at its end (where the blob's own signature lives), or cut short.
    Bytes changed = *blob;
    // One flipped bit is the smallest change there is, and it must still make unprotect fail.
    changed.back() ^= 0x01;
    EXPECT_FALSE(dp.unprotect(changed));
    Bytes cut(blob->begin(), blob->end() - 1);
    EXPECT_FALSE(dp.unprotect(cut));
  }
  EXPECT_FALSE(dp.unprotect(Bytes{'n', 'o', 'p', 'e'}));
  // The form check tells a protected blob from plain bytes such as "token" without unprotecting it
  // here.
  EXPECT_TRUE(dp.is_protected_form(dp.protect(Bytes{'x'}).value()));
  EXPECT_FALSE(dp.is_protected_form(Bytes{'t', 'o', 'k', 'e', 'n'}));
  EXPECT_FALSE(dp.is_protected_form(Bytes{}));
  EXPECT_FALSE(dp.unprotect(Bytes{}));
}

}  // namespace
}  // namespace morvane::contract
