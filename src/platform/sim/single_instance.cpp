#include "platform/sim/single_instance.hpp"

namespace morvane::platform::sim {

SimSingleInstance::SimSingleInstance(std::shared_ptr<SimSession> session) : session_(std::move(session)) {}

SimSingleInstance::~SimSingleInstance() {
  // A process that ends gives its slot back.
  if (held_.empty()) return;
  std::lock_guard lock(session_->mu);
  session_->holders.erase(held_);
}

base::Result<bool> SimSingleInstance::acquire(std::string_view app_id, const SecondLaunch& self,
                                              std::function<void(SecondLaunch)> on_second_launch) {
  std::function<void(SecondLaunch)> first;
  {
    std::lock_guard lock(session_->mu);
    auto it = session_->holders.find(app_id);
    if (it == session_->holders.end()) {
      session_->holders.emplace(std::string(app_id), std::move(on_second_launch));
      held_ = std::string(app_id);
      return true;
    }
    first = it->second;
  }
  // Delivered outside the lock: the first instance's callback may take its own locks.
  if (first) first(self);
  return false;
}

}  // namespace morvane::platform::sim
