#include "platform/beast/tls.hpp"

namespace morvane::platform::beast {

boost::asio::ssl::context& client_tls_context() {
  static boost::asio::ssl::context* ctx = [] {
    auto* c = new boost::asio::ssl::context(boost::asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(boost::asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

}  // namespace morvane::platform::beast
