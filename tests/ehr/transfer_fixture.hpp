#pragma once
// A simulated desktop with the injectors of the dictation side, for writing into record windows.

#include <memory>
#include <string>

#include "ehr/fixture.hpp"
#include "ehr/transfer.hpp"
#include "injection/injection.hpp"

namespace morvane::ehr::testing {

struct TransferDesk : Desk {
  platform::Platform p = platform();
  std::shared_ptr<injection::InjectionState> injection =
      injection::register_injectors({}, injection::injection_platform(p, clock));

  TransferEnv env() { return {injection, p}; }

  TransferResult transfer(std::string_view target, const json::Value& payload,
                          settings::EhrSystemSettings system = {}) {
    auto read = read_transfer_payload(payload);
    if (!read) return {.success = false, .error = "payload: " + read.error().message()};
    return transfer_note(env(), system, target, *read);
  }
};

// A note of headed sections, as the web app sends it.
inline json::Value note(std::initializer_list<std::pair<std::string, std::string>> sections) {
  json::Value parsed = json::Value::array();
  for (const auto& [h, c] : sections) {
    json::Value s = json::Value::object();
    s.push("heading", h);
    s.push("content", c);
    parsed.push_back(std::move(s));
  }
  json::Value payload = json::Value::object();
  payload.push("parsedSections", std::move(parsed));
  return payload;
}

}  // namespace morvane::ehr::testing
