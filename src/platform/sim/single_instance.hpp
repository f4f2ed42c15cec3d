#pragma once
// Single instance on the simulated desktop: instances that share one SimSession see each other,
// as processes of one user session do.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/single_instance.hpp"

namespace morvane::platform::sim {

// The user session the simulated processes run in.
class SimSession {
 public:
  std::mutex mu;
  std::map<std::string, std::function<void(SecondLaunch)>, std::less<>> holders;
};

class SimSingleInstance final : public SingleInstance {
 public:
  // Each instance made without a session is alone in its own session.
  explicit SimSingleInstance(std::shared_ptr<SimSession> session = std::make_shared<SimSession>());
  ~SimSingleInstance() override;
  base::Result<bool> acquire(std::string_view app_id, const SecondLaunch& self,
                             std::function<void(SecondLaunch)> on_second_launch) override;

 private:
  std::shared_ptr<SimSession> session_;
  std::string held_;
};

}  // namespace morvane::platform::sim
