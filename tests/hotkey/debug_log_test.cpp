// The hotkey diagnostic log in a fresh temporary folder per test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "fake_controller.hpp"
#include "hotkey/debug_log.hpp"
#include "hotkey/listener.hpp"
#include "platform/sim/env.hpp"
#include "platform/sim/hooks.hpp"
#include "platform/sim/shell.hpp"

namespace morvane::hotkey {
namespace {

namespace fs = std::filesystem;

// Locals are destroyed in reverse order, so a log or listener declared after its TempDir is gone
// before the folder is removed. Keep the TempDir first in each test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    // Two random draws make a clash between test processes running at once unlikely;
    // create_directories would not report one, since an existing folder is no error to it.
    path = fs::temp_directory_path() / ("morvane-hotkey-log-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing, which would end the whole test
    // program because destructors are noexcept.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path file() const { return path / std::string(DebugLog::file_name); }
};

// The caller keeps its own pointer to the clock, so it can move the wall time after the log is
// built.
std::shared_ptr<DebugLog> make_log(std::optional<std::string> value, const TempDir& dir,
                                   std::shared_ptr<base::ManualClock> clock) {
  auto env = std::make_shared<platform::sim::SimEnvironment>();
  // With nullopt the variable stays unset, which is a different case from one set to an empty
  // string.
  if (value) env->set("MORVANE_DEBUG_LOG", *value);
  auto shell = std::make_shared<platform::sim::SimShell>();
  shell->set_temp_dir(dir.path);
  return std::make_shared<DebugLog>(env, shell, std::move(clock));
}

// A missing file gives an empty list, because getline fails at once on a stream that did not open.
// Binary mode keeps any carriage return in the line, so the exact comparisons would notice it. A
// last line without a newline is still returned.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(DebugLog, OnlyExactlyOneEnablesIt) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // The value is compared whole: "1 " with a trailing blank stays off, so nothing is trimmed, and
  // words such as "true" do not count.
  const Case cases[] = {{std::nullopt, false}, {"true", false}, {"0", false}, {"1 ", false}, {"", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    TempDir dir;
    auto log = make_log(c.value, dir, std::make_shared<base::ManualClock>());
    for (int i = 0; i < 3; ++i) log->append_hotkey_log("dispatch_target: down");
    EXPECT_EQ(log->debug_log_enabled(), c.enabled);
    // A disabled log must not even leave an empty file behind.
    EXPECT_EQ(fs::exists(dir.file()), c.enabled);
  }
}

TEST(DebugLog, LinesCarryUnixSeconds) {
  TempDir dir;
  auto clock = std::make_shared<base::ManualClock>();
  // The last 999 ms are cut off, not rounded up: 1,700,000,123,999 ms is logged as 1700000123.
  clock->set_wall(base::WallTime{} + std::chrono::milliseconds(1'700'000'123'999));
  auto log = make_log("1", dir, clock);
  log->append_hotkey_log("first");
  // Five seconds before the epoch is logged as 0, not as -5.
  clock->set_wall(base::WallTime{} - std::chrono::seconds(5));  // before 1970
  log->append_hotkey_log("second");
  EXPECT_EQ(lines_of(dir.file()), (std::vector<std::string>{"[1700000123] first", "[0] second"}));
}

TEST(DebugLog, RestartsPastOneMebibyteOnTheSecondLine) {
  struct Case {
    std::uintmax_t existing;
    std::size_t lines_after_two_writes;  // lines of ours in the file
    bool restarted;
  };
  // The filler has no newline, so "one" lands at the end of the filler's line and "two" makes the
  // second line, hence 2. Each of our lines is 17 bytes with its newline, so two add 34 and the
  // case 100 bytes under the limit stays under it.
  const Case cases[] = {{DebugLog::size_limit + 1, 1, true}, {DebugLog::size_limit - 100, 2, false}, {10, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    TempDir dir;
    {
      // The block closes the stream, so the filler is on disk before the log first looks at the
      // file.
      std::ofstream out(dir.file(), std::ios::binary);
      out << std::string(c.existing, 'x');
    }
    auto log = make_log("1", dir, std::make_shared<base::ManualClock>());
    log->append_hotkey_log("one");
    EXPECT_GT(fs::file_size(dir.file()), c.existing);  // the first line is appended
    log->append_hotkey_log("two");
    auto size = fs::file_size(dir.file());
    if (c.restarted) {
      // The restart drops the filler and "one" alike; the line that triggers it is the first in
      // the new file.
      EXPECT_EQ(lines_of(dir.file()), (std::vector<std::string>{"[1700000000] two"}));
    } else {
      EXPECT_GT(size, c.existing);
      auto lines = lines_of(dir.file());
      ASSERT_EQ(lines.size(), c.lines_after_two_writes);
      EXPECT_EQ(lines.back(), "[1700000000] two");
    }
  }
}

TEST(DebugLog, ConcurrentWritersProduceWholeLines) {
  TempDir dir;
  auto log = make_log("1", dir, std::make_shared<base::ManualClock>());
  std::string a(500, 'a'), b(500, 'b');
  {
    // Both jthreads join at the end of this block, so the file is read only after the last write.
    std::jthread t1([&] {
      for (int i = 0; i < 200; ++i) log->append_hotkey_log(a);
    });
    std::jthread t2([&] {
      for (int i = 0; i < 200; ++i) log->append_hotkey_log(b);
    });
  }
  auto lines = lines_of(dir.file());
  // The count holds only if no restart happens on the way: 400 lines of 514 bytes make 205,600
  // bytes, which must stay below the size limit.
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_TRUE(l == "[1700000000] " + a || l == "[1700000000] " + b);
}

TEST(DebugLog, UnwritableFolderDropsLinesSilently) {
  TempDir dir;
  auto clock = std::make_shared<base::ManualClock>();
  // This constructor takes the variable lookup and the folder lookup as functions, so the folder
  // can be one that does not exist yet.
  auto log = std::make_shared<DebugLog>([](std::string_view) { return std::optional<std::string>("1"); },
                                        [p = dir.path] { return p / "missing" / "deeper"; }, clock);
  log->append_hotkey_log("lost");
  fs::create_directories(dir.path / "missing" / "deeper");
  log->append_hotkey_log("kept");  // the next line tries again
  // "lost" is dropped and not queued: it does not turn up once the folder exists.
  EXPECT_EQ(lines_of(dir.path / "missing" / "deeper" / std::string(DebugLog::file_name)),
            std::vector<std::string>{"[1700000000] kept"});
}

TEST(DebugLog, ListenerTracesTriggerTransitions) {
  TempDir dir;
  auto log = make_log("1", dir, std::make_shared<base::ManualClock>());
  // Declared before the controller so that it outlives it; the controller holds references to the
  // harness's clock and runtime.
  testing::Harness harness;
  auto hooks = std::make_shared<platform::sim::SimInputHooks>();
  auto controller = std::make_shared<testing::FakeController>(harness);
  {
    // The block ends the listener before the file is read.
    RawListener listener({hooks, nullptr, log});
    listener.configure_raw_listener(controller, HotkeyTrigger::keycode(65));
    ASSERT_TRUE(hooks->wait_for_pumps(1));
    hooks->press_key(65);
    hooks->release_key(65);
    listener.start_hotkey_capture([](const HotkeyCapturedEvent&) {});
    hooks->press_key(10);
  }
  // The list is exact, so a transition reported by both the hook and the poll would show up as an
  // extra line. Key 10 appears as 0x0A.
  EXPECT_EQ(lines_of(dir.file()), (std::vector<std::string>{
                                      "[1700000000] listener v0.1.2: hooks kb=true mouse=true (+ polling fallback)",
                                      "[1700000000] dispatch_target: down",
                                      "[1700000000] dispatch_target: up",
                                      "[1700000000] capture: vk=0x0A (hook=true)",
                                  }));
}

}  // namespace
}  // namespace morvane::hotkey
