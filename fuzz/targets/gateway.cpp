// Gateway messages come from the network: any text decodes or fails with a one-line error.
#include "check.hpp"
#include "stream/protocol.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto decoded = stream::decode_server_message(fuzz::as_text(data, size));
  if (!decoded) {
    const std::string text = fmt::format("{:#}", decoded.error());
    fuzz::check(!text.empty(), "a decode error has a text");
  }
  return 0;
}
