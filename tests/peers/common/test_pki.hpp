#pragma once
// A throw-away certificate authority and a server certificate for "localhost" (also valid for
// 127.0.0.1 and ::1), made at test time, so TLS test peers are verified exactly like real
// servers: the client trusts the CA through SSL_CERT_FILE and checks the host name.

#include <filesystem>
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"

namespace morvane::testpeers {

struct TestPki {
  std::filesystem::path ca_file;    // PEM certificate of the CA: what SSL_CERT_FILE names
  std::filesystem::path cert_file;  // PEM server certificate, signed by the CA
  std::filesystem::path key_file;   // PEM server private key
};

// Makes the CA and the server certificate (EC P-256, valid from a day ago for a year) in `dir`.
base::Result<TestPki> make_test_pki(const std::filesystem::path& dir);

// A TLS server context that presents the server certificate of `pki`.
std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TestPki& pki);

// One PKI for the whole test process, in a fresh temporary folder, with SSL_CERT_FILE set to its
// CA. OpenSSL reads the trust file when the client context is first made, so call this before
// the first TLS client connects (every TLS peer of this folder does so when it starts).
const TestPki& process_test_pki();

}  // namespace morvane::testpeers
