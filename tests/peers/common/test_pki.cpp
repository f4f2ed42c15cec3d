/*
 * Makes a throwaway certificate authority and a server certificate signed by it, so that tests can
 * speak real TLS to local servers. Keys and certificates are built in memory with OpenSSL, written
 * as PEM files to a folder, and loaded from there into a server context. A process-wide instance
 * is made on first use, points OpenSSL's default trust at the CA file and removes its folder at
 * exit.
 */
#include "peers/common/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include <unistd.h>

#include "base/panic.hpp"

namespace morvane::testpeers {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

base::Error ssl_error(std::string what) { return base::Error(std::move(what) + " failed"); }

// Returns null on failure, which make_test_pki checks.
Key make_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The context names issuer and subject because some values are computed from them: "hash" derives
// the key identifier from the subject's public key, which must already be set. X509_add_ext stores
// a copy, so the extension is freed here either way.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes the certificate self-signed, and issuer_key must then be the certificate's
// own key. Returns null if an extension or the signature fails.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting a day in the past tolerates clocks that disagree slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // For a self-signed certificate this copies its own subject, so the name must be filled in
  // first.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // Clients match the host they dialled against the alternative names, so the loopback addresses
    // are listed beside localhost. "IP:::1" is the prefix "IP:" followed by the IPv6 address ::1.
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers every field set above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate if one is given, otherwise the key. The key gets no passphrase, so
// loading it needs no password callback.
base::Status write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::fail(base::Error::from_errno().context("writing " + path.string()));
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that it runs even after a failed write; its result counts because
  // buffered data may fail to reach the disk only then.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return base::fail("writing " + path.string() + " failed");
  return {};
}

}  // namespace

base::Result<TestPki> make_test_pki(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::Error::from_code(ec).context("creating " + dir.string()));
  Key ca_key = make_key();
  Key server_key = make_key();
  if (!ca_key || !server_key) return base::fail(ssl_error("key generation"));
  Cert ca = make_cert(ca_key.get(), "Morvane Test CA", nullptr, ca_key.get(), true, 1);
  if (!ca) return base::fail(ssl_error("CA certificate"));
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, 2);
  if (!server) return base::fail(ssl_error("server certificate"));
  // The CA key is not written out, so no further certificates can be signed once this returns.
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  if (auto st = write_pem(pki.ca_file, ca.get(), nullptr); !st) return std::unexpected(st.error());
  if (auto st = write_pem(pki.cert_file, server.get(), nullptr); !st) return std::unexpected(st.error());
  if (auto st = write_pem(pki.key_file, nullptr, server_key.get()); !st) return std::unexpected(st.error());
  return pki;
}

// Throws if a file cannot be loaded. The certificate goes in before the key, which OpenSSL then
// checks against it.
std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TestPki& pki) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(pki.cert_file.string());
  ctx->use_private_key_file(pki.key_file.string(), ssl::context::pem);
  return ctx;
}

// The first call should precede the creation of any client context that loads the default trust
// paths, since those are read from SSL_CERT_FILE at that moment.
const TestPki& process_test_pki() {
  // The folder goes when the process ends.
  struct Holder {
    std::filesystem::path dir;
    TestPki pki;
    ~Holder() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  };
  static const Holder holder = [] {
    std::random_device rd;
    // Process id and random number keep test processes running in parallel out of each other's
    // folders.
    auto dir = std::filesystem::temp_directory_path() /
               ("morvane-test-pki-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    auto made = make_test_pki(dir);
    base::expect(made.has_value(), "test PKI can be made");
    ::setenv("SSL_CERT_FILE", made->ca_file.c_str(), 1);
    // Built directly in the static variable. A named local that got copied out would delete the
    // folder in its destructor.
    return Holder{dir, *made};
  }();
  return holder.pki;
}

}  // namespace morvane::testpeers
