#pragma once
// The TLS client context shared by the HTTP and WebSocket clients: peer verification on, against
// the system trust store (OpenSSL's default paths, so SSL_CERT_FILE / SSL_CERT_DIR are honoured,
// which is how tests trust their own CA).

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.hpp"

namespace morvane::platform::beast {

boost::asio::ssl::context& client_tls_context();

// Readies a client stream for its handshake with `host`: the server name (SNI, not for an IP
// literal), peer verification and the host-name check.
base::Status prepare_client_tls(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& tls, const std::string& host);

}  // namespace morvane::platform::beast
