// The simulated desktop's console against a real application loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <istream>
#include <streambuf>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "framework/sim/host.hpp"
#include "shell/sim_console.hpp"

namespace morvane::shell {
namespace {

// Standard input as the console sees it, telling when it was first read.
class WatchedInput : public std::streambuf {
 public:
  explicit WatchedInput(std::string text) : text_(std::move(text)) {}
  bool read() const { return read_.load(); }

 protected:
  int_type underflow() override {
    read_.store(true);
    if (gptr() == egptr() && given_) return traits_type::eof();
    given_ = true;
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return traits_type::to_int_type(text_.front());
  }

 private:
  std::string text_;
  bool given_ = false;
  std::atomic<bool> read_{false};
};

struct Console {
  explicit Console(std::string text) : input(std::move(text)), in(&input) {}
  WatchedInput input;
  std::istream in;
};

// The console's reader is detached and may still be at its input after a test, even as the
// process ends: every input stays, never destroyed (as standard input is).
Console& console(std::string text) {
  static auto* consoles = new std::deque<Console>;
  return consoles->emplace_back(std::move(text));
}

framework::Context console_context() {
  framework::Context ctx;
  ctx.config.product_name = "Morvane";
  ctx.config.identifier = "ai.morvane.test";
  return ctx;
}

TEST(SimConsole, AQuitWaitingAtTheStartEndsTheProgramAfterItsSetup) {
  auto& c = console("quit\n");
  std::atomic<bool> set_up{false};
  framework::Builder builder;
  builder.setup([&](const framework::AppHandle&) -> base::Status {
    set_up.store(true);
    return {};
  });
  auto app = builder.build(console_context(), std::make_shared<framework::SimWindowHost>());
  ASSERT_TRUE(app) << app.error().full();
  start_sim_console(c.in, app->handle(), nullptr);
  // A console that read at once would have taken the line well before the loop starts.
  for (int i = 0; i < 100 && !c.input.read(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(app->run({}), 0) << "the quit ends the loop";
  EXPECT_TRUE(set_up.load()) << "setup ran before the quit was carried out";
  EXPECT_TRUE(c.input.read());
}

}  // namespace
}  // namespace morvane::shell
