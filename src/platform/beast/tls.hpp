#pragma once
// The TLS client context shared by the HTTP and WebSocket clients: peer verification on, against
// the system trust store (OpenSSL's default paths, so SSL_CERT_FILE / SSL_CERT_DIR are honoured,
// which is how tests trust their own CA).

#include <boost/asio/ssl/context.hpp>

namespace morvane::platform::beast {

boost::asio::ssl::context& client_tls_context();

}  // namespace morvane::platform::beast
