/*
 * Builds one process-wide TLS client context on first use and readies individual streams for their
 * handshake. The second step adds what depends on the host, so it must run before the handshake.
 */
#include "platform/beast/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

namespace morvane::platform::beast {

boost::asio::ssl::context& client_tls_context() {
  static boost::asio::ssl::context* ctx = [] {
    // Never deleted, so streams still alive during static destruction keep a valid context.
    auto* c = new boost::asio::ssl::context(boost::asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(boost::asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

base::Status prepare_client_tls(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& tls, const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  bool ip_literal = !ec;
  if (!ip_literal && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
    return base::fail("TLS: cannot set the server name");
  }
  tls.set_verify_mode(boost::asio::ssl::verify_peer);
  tls.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return {};
}

}  // namespace morvane::platform::beast
