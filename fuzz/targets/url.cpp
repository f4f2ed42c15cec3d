// Addresses from settings, the environment and pages: the parser never fails but with a reason;
// what parses has one origin that parses again to itself, a host without credentials, and the
// account-URL rule never picks a plain-http address off this machine.
#include "auth/auth.hpp"
#include "base/url.hpp"
#include "check.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto url = base::Url::parse(text);
  if (url) {
    const std::string origin = url->origin();
    fuzz::check(!origin.empty(), "an origin has a text");
    if (origin != "null") {
      auto again = base::Url::parse(origin);
      fuzz::check(again.has_value() && again->origin() == origin, "an origin reads back as itself");
    }
    fuzz::check(url->host_and_port().find('@') == std::string::npos, "the Host never carries credentials");
  } else {
    fuzz::check(!url.error().message().empty(), "a refusal says why");
  }
  const std::string chosen = auth::choose_account_base_url(std::string(text));
  if (chosen != auth::builtin_account_url) {
    auto picked = base::Url::parse(chosen);
    if (picked && picked->scheme() == "http")
      fuzz::check(picked->is_loopback(), "plain http is accepted only for this machine");
  }
  return 0;
}
