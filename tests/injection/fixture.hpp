#pragma once
// A simulated desktop with a few applications, and a clock whose blocking sleeps move time on
// at once, so the fixed waits of the paste injectors cost nothing.

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "injection/injection.hpp"
#include "platform/platform.hpp"
#include "platform/sim/desktop.hpp"

namespace morvane::injection::testing {

class SkippingClock : public base::ManualClock {
 public:
  void sleep_blocking(base::Duration d) override {
    slept += d;
    advance(d);
  }
  base::Duration slept{};
};

struct App {
  std::uint32_t pid = 0;
  platform::WindowHandle window = platform::no_window;
  platform::WindowHandle control = platform::no_window;
};

struct Desk {
  std::shared_ptr<platform::sim::SimDesktop> sim = std::make_shared<platform::sim::SimDesktop>();
  std::shared_ptr<SkippingClock> clock = std::make_shared<SkippingClock>();

  InjectionPlatform facilities() {
    platform::Platform p;
    sim->fill(p);
    return injection_platform(p, clock);
  }

  // A process with one window holding one focused control of the given class.
  App app(const std::string& exe, const std::string& control_class, const std::string& window_class = "Main") {
    App a;
    a.pid = sim->add_process("C:\\Program Files\\App\\" + exe);
    a.window = sim->add_window(a.pid, {.title = exe, .class_name = window_class});
    a.control = sim->add_control(a.window, {.class_name = control_class});
    return a;
  }
};

}  // namespace morvane::injection::testing
