// A day of dictation in one process: many dictations in a row on the simulated desktop against
// the loopback dev stack, then a quiet spell. Prints what must stay flat after warm-up
// (resident memory, threads, open file descriptors) and the process's CPU while dictating and
// while idle. Figures only; nothing is asserted.
//
//   bench_soak                          1000 dictations, 10 s idle
//   MORVANE_SOAK_DICTATIONS=200 MORVANE_SOAK_IDLE_S=5 bench_soak

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "devstack/desktop_rig.hpp"
#include "devstack/devstack.hpp"

namespace {

using namespace morvane;
using namespace std::chrono_literals;

struct Sample {
  double rss_mib = 0;
  int threads = 0;
  int fds = 0;
  double cpu_s = 0;
  std::chrono::steady_clock::time_point at;
};

int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

Sample sample() {
  Sample s;
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  s.rss_mib = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  s.threads = count_entries("/proc/self/task");
  s.fds = count_entries("/proc/self/fd") - 1;  // the one opendir itself holds
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  s.cpu_s = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
            static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  s.at = std::chrono::steady_clock::now();
  return s;
}

// CPU seconds of each live thread, summed by thread name (the peers and the simulated devices
// run in this process too; the names tell them from the program's own threads).
std::map<std::string, double> cpu_by_thread() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string name;
      std::getline(std::ifstream(base + "/comm"), name);
      std::string stat;
      std::getline(std::ifstream(base + "/stat"), stat);
      // The fields after the parenthesised name: state is the 3rd, utime the 14th, stime the 15th.
      std::istringstream rest(stat.substr(stat.rfind(')') + 2));
      std::string field;
      double utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
      }
      out[name] += (utime + stime) / tick;
    }
    ::closedir(d);
  }
  return out;
}

double cpu_percent(const Sample& a, const Sample& b) {
  const double wall = std::chrono::duration<double>(b.at - a.at).count();
  return wall > 0 ? 100.0 * (b.cpu_s - a.cpu_s) / wall : 0.0;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : fallback;
}

}  // namespace

int main() {
  const long dictations = env_number("MORVANE_SOAK_DICTATIONS", 1000);
  const long idle_s = env_number("MORVANE_SOAK_IDLE_S", 10);
  const long warm_up = std::min<long>(100, dictations / 10 + 1);

  devstack::DevStackOptions stack_options;
  devstack::DevStack stack(stack_options);
  devstack::RigOptions o;
  o.settings_json = R"({"sounds": false, "hotkey": "right_ctrl", "mode": "toggle", "liveText": true})";
  o.pacing = platform::sim::SimPacing::real_time;
  o.token = stack_options.token;
  o.gateway_url = stack.gateway_url();
  devstack::DesktopRig rig(o);
  const std::string& text = stack_options.transcript;

  Sample after_warm_up{}, start{};
  long landed = 0;
  start = sample();
  for (long n = 0; n < dictations; ++n) {
    if (n == warm_up) after_warm_up = sample();
    rig.desktop->set_text_of(rig.notepad_edit, "");
    rig.host->clear_events();  // the rig's own record of events would grow for ever
    rig.hooks->press_key(0xA3);
    rig.hooks->release_key(0xA3);
    if (!devstack::DesktopRig::eventually([&] { return rig.controller->active.load(); })) {
      std::fprintf(stderr, "dictation %ld did not start\n", n);
      return 1;
    }
    std::this_thread::sleep_for(60ms);
    rig.hooks->press_key(0xA3);
    rig.hooks->release_key(0xA3);
    if (devstack::DesktopRig::eventually([&] { return rig.notepad_text() == text; })) ++landed;
    devstack::DesktopRig::eventually([&] { return !rig.controller->active.load(); });
    std::this_thread::sleep_for(200ms);  // past the synthetic-input guard
  }
  const Sample end_dictating = sample();
  const auto threads_dictating = cpu_by_thread();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const Sample end_idle = sample();
  const auto threads_idle = cpu_by_thread();

  fmt::print("dictations: {} ({} landed), warm-up {}\n", dictations, landed, warm_up);
  fmt::print("resident memory: {:.1f} MiB after warm-up, {:.1f} MiB at the end\n", after_warm_up.rss_mib,
             end_dictating.rss_mib);
  std::size_t peer_bytes = 0;
  for (const auto& c : stack.gateway().connections())
    for (const auto& f : c.frames) peer_bytes += f.data.size() + sizeof f;
  fmt::print("of which the gateway peer's own record of what it received: {:.1f} MiB\n",
             static_cast<double>(peer_bytes) / (1024.0 * 1024.0));
  fmt::print("threads: {} after warm-up, {} at the end, {} after idling\n", after_warm_up.threads,
             end_dictating.threads, end_idle.threads);
  fmt::print("open file descriptors: {} after warm-up, {} at the end, {} after idling\n", after_warm_up.fds,
             end_dictating.fds, end_idle.fds);
  fmt::print("cpu while dictating: {:.2f} % of one core (whole run), {:.2f} % after warm-up\n",
             cpu_percent(start, end_dictating), cpu_percent(after_warm_up, end_dictating));
  fmt::print("cpu while idle: {:.3f} % of one core over {} s\n", cpu_percent(end_dictating, end_idle), idle_s);
  const double dictating_s = std::chrono::duration<double>(end_dictating.at - start.at).count();
  const double idle_wall_s = std::chrono::duration<double>(end_idle.at - end_dictating.at).count();
  fmt::print("cpu by thread (% of one core while dictating / while idle):\n");
  for (const auto& [name, seconds] : threads_idle) {
    const auto before = threads_dictating.find(name);
    const double at_end = before == threads_dictating.end() ? 0.0 : before->second;
    fmt::print("  {:<16} {:7.3f} / {:7.3f}\n", name, 100.0 * at_end / dictating_s,
               100.0 * (seconds - at_end) / idle_wall_s);
  }
  return landed == dictations ? 0 : 1;
}
