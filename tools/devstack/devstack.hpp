#pragma once
// The dev stack: the local services a desktop talks to, on 127.0.0.1. The gateway peer answers
// every dictation with the transcript it was given (it does no speech recognition): a few
// partials while audio arrives, the final text when the commit arrives. The account service
// knows one signed-in device, whose access token the desktop keeps in its credential store,
// and whose profile names the gateway as the account's own endpoint.

#include <memory>
#include <string>
#include <vector>

#include "peers/account_service/account_service.hpp"
#include "peers/gateway/gateway_peer.hpp"

namespace morvane::devstack {

struct DevStackOptions {
  std::string transcript = "Patienten mår bra och har inga besvär.";
  std::string token = "dev-access-token";
  std::string email = "klinik@example.org";
  // Partials after this many audio frames each (the growing start of the transcript); none
  // when empty.
  std::vector<std::size_t> partial_after_frames = {10, 25};
};

class DevStack {
 public:
  explicit DevStack(DevStackOptions options = {});
  DevStack(const DevStack&) = delete;
  DevStack& operator=(const DevStack&) = delete;

  testpeers::GatewayPeer& gateway() { return gateway_; }
  peers::AccountService& account() { return account_; }
  const DevStackOptions& options() const { return options_; }
  std::string gateway_url() const { return gateway_.url(); }
  std::string account_url() const { return account_.base_url(); }

  // The partial texts the gateway sends, in order.
  std::vector<std::string> partials() const;

 private:
  DevStackOptions options_;
  testpeers::GatewayPeer gateway_;
  peers::AccountService account_;
};

}  // namespace morvane::devstack
