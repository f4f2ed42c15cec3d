// Boost.Beast and Asio's TLS layer are compiled once, here. Beast's own generator for WebSocket
// keys and masks is left out: it repeats its output (websocket.cpp defines ours).
#define BOOST_BEAST_WEBSOCKET_DETAIL_PRNG_IPP
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
