// The dev stack's programs and the benchmark programs, each started through its own entry point
// and ended: what a person runs by hand must keep starting and ending cleanly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "child.hpp"
#include "temp_dir.hpp"
#include "platform/beast/network.hpp"

namespace morvane::testing {
namespace {

using ::testing::HasSubstr;

// The value after `key` up to the end of its line in `text`; empty when it is not there.
std::string value_after(const std::string& text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return text.substr(at, text.find('\n', at) - at);
}

// This process's environment (the browser is found on PATH), with the variables of `extra` set
// to their values there.
std::vector<std::string> environment(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.starts_with(key);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

platform::HttpResponse get(const std::string& url) {
  auto net = platform::beast::make_network();
  platform::HttpRequest r;
  r.method = "GET";
  r.url = url;
  asio::io_context io;
  auto f = asio::co_spawn(io, net->request(std::move(r)), asio::use_future);
  io.run();
  auto answer = f.get();
  EXPECT_TRUE(answer) << answer.error().full();
  return answer ? *answer : platform::HttpResponse{};
}

TEST(ToolPrograms, TheWebAppPeerServesItsPagesUntilItsInputEnds) {
  RunningChild peer(MORVANE_WEB_APP_EXECUTABLE, {}, environment());
  ASSERT_TRUE(peer.wait_out("dev account: "));
  const auto app_url = value_after(peer.so_far().out, "MORVANE_APP_URL=");
  const auto account_url = value_after(peer.so_far().out, "MORVANE_ACCOUNT_URL=");
  ASSERT_TRUE(app_url.starts_with("http://127.0.0.1:")) << peer.so_far().out;
  ASSERT_TRUE(account_url.starts_with("http://127.0.0.1:")) << peer.so_far().out;
  auto page = get(app_url + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("webAppPage"));
  auto ended = peer.finish();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST(ToolPrograms, TheDemoRunsOneDictationAndATransferOrSaysHowToCallIt) {
  auto usage = run_child(MORVANE_DEMO_EXECUTABLE, {}, environment(), "");
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_THAT(usage.err + usage.out, HasSubstr("usage: morvane_demo --wav <file>"));

  // Its pictures go into a temporary folder of its own, away from other runs.
  shell::testing::TempDir tmp;
  auto demo = run_child(MORVANE_DEMO_EXECUTABLE, {"--wav", MORVANE_DEMO_WAV}, environment({"TMPDIR=" + tmp.path.string()}), "");
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  EXPECT_THAT(demo.out, HasSubstr("TRANSFER_NOTE_RESPONSE"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path / "morvane-demo-pictures" / "loading-card.png")) << demo.out;
}

#ifdef MORVANE_BENCH_DIR
// Every benchmark program runs through its own main with the shortest run it allows (a single
// cheap case where a program's cases are long) and ends with 0.
TEST(ToolPrograms, EveryBenchmarkProgramRunsAndEnds) {
  struct Bench {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const std::string dir = MORVANE_BENCH_DIR;
  const std::string quick = "--benchmark_min_time=0.001";
  const std::vector<Bench> benches = {
      {"assets/bench_assets", {quick}, {}},
      {"audio/bench_audio", {quick}, {}},
      {"chromium/bench_chromium", {quick}, {}},
      {"core/bench_core", {quick, "--benchmark_filter=BM_HookedKeyEvent"}, {}},
      {"ehr/bench_ehr", {quick}, {}},
      {"injection/bench_injection", {quick}, {}},
      {"json/bench_json", {quick}, {}},
      {"stream/bench_stream", {quick}, {}},
      {"soak/bench_soak", {}, {"MORVANE_SOAK_DICTATIONS=3", "MORVANE_SOAK_TRANSFERS=2", "MORVANE_SOAK_IDLE_S=1"}},
  };
  for (const auto& b : benches) {
    SCOPED_TRACE(b.program);
    auto ran = run_child(dir + "/" + b.program, b.args, environment(b.env), "");
    EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
    EXPECT_FALSE(ran.out.empty()) << "a benchmark prints its figures";
  }
}
#endif

}  // namespace
}  // namespace morvane::testing
