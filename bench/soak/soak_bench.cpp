// A day of dictation in one process: many dictations in a row on the simulated desktop against
// the loopback dev stack, then note transfers into a modelled record window, then a quiet spell.
// Prints what must stay flat after warm-up (resident memory, the heap in use, threads, open file
// descriptors) and the process's CPU while dictating and while idle. Figures only; nothing is
// asserted.
//
//   bench_soak                          1000 dictations, 100 transfers, 10 s idle
//   MORVANE_SOAK_DICTATIONS=200 MORVANE_SOAK_TRANSFERS=20 MORVANE_SOAK_IDLE_S=5 bench_soak

#include <dirent.h>
#include <malloc.h>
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
#include "journal/journal.hpp"
#include "platform/sim/record_systems.hpp"

namespace {

using namespace morvane;
using namespace std::chrono_literals;

struct Sample {
  double rss_mib = 0;
  int threads = 0;
  int fds = 0;
  double cpu_s = 0;
  double heap_mib = 0;  // allocated and not yet freed, as the allocator counts it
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
  const struct mallinfo2 m = ::mallinfo2();
  s.heap_mib = static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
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
  const long transfers = env_number("MORVANE_SOAK_TRANSFERS", 100);
  const long idle_s = env_number("MORVANE_SOAK_IDLE_S", 10);
  const long warm_up = std::min<long>(100, dictations / 10 + 1);
  const long transfer_warm_up = std::min<long>(10, transfers / 10 + 1);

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
    // The records the rig and the peer keep of events and frames would grow for ever.
    rig.host->clear_events();
    rig.host->sim().clear_events();
    stack.gateway().forget_ended();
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

  // A six-section note into the fields of a modelled record window, which are emptied again
  // before each transfer.
  const platform::sim::RecordWindow record = platform::sim::add_local_takecare(*rig.desktop, *rig.automation);
  ehr::TransferPayload note;
  for (const char* heading : {"Kontaktorsak", "Anamnes", "Status", "Bedömning", "Plan", "Behandling"}) {
    note.parsed_sections.push_back({heading, fmt::format("{}: **två** rader\n- och en lista", heading)});
  }
  Sample transfers_start = sample(), transfers_warm{};
  long transferred = 0;
  for (long n = 0; n < transfers; ++n) {
    if (n == transfer_warm_up) transfers_warm = sample();
    for (const auto& [key, node] : record.elements) {
      if (key.starts_with("field.") && key != "field.patient") rig.automation->set_text_of(node, "");
    }
    if (journal::transfer_note(rig.controller, "takecare", note).success) ++transferred;
  }
  const Sample end_transfers = sample();
  const auto threads_busy = cpu_by_thread();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const Sample end_idle = sample();
  const Sample& end_busy = transfers > 0 ? end_transfers : end_dictating;
  const auto threads_idle = cpu_by_thread();

  fmt::print("dictations: {} ({} landed), warm-up {}\n", dictations, landed, warm_up);
  fmt::print("resident memory: {:.1f} MiB after warm-up, {:.1f} MiB at the end\n", after_warm_up.rss_mib,
             end_dictating.rss_mib);
  // What the peer still holds of the ended connections: an entry each with its request.
  std::size_t peer_bytes = 0;
  for (const auto& c : stack.gateway().connections()) {
    peer_bytes += sizeof c + c.method.capacity() + c.target.capacity();
    for (const auto& [name, value] : c.headers) peer_bytes += sizeof name + sizeof value + name.capacity() + value.capacity();
    for (const auto& f : c.frames) peer_bytes += f.data.capacity() + sizeof f;
  }
  fmt::print("of which the gateway peer's own record of its connections: {:.2f} MiB ({:.0f} bytes per dictation)\n",
             static_cast<double>(peer_bytes) / (1024.0 * 1024.0),
             static_cast<double>(peer_bytes) / static_cast<double>(std::max<long>(1, dictations)));
  fmt::print("heap in use: {:.2f} MiB after warm-up, {:.2f} MiB at the end ({:.0f} bytes per dictation)\n",
             after_warm_up.heap_mib, end_dictating.heap_mib,
             (end_dictating.heap_mib - after_warm_up.heap_mib) * 1024.0 * 1024.0 /
                 static_cast<double>(std::max<long>(1, dictations - warm_up)));
  fmt::print("threads: {} after warm-up, {} at the end, {} after idling\n", after_warm_up.threads,
             end_dictating.threads, end_idle.threads);
  fmt::print("open file descriptors: {} after warm-up, {} at the end, {} after idling\n", after_warm_up.fds,
             end_dictating.fds, end_idle.fds);
  if (transfers > 0) {
    fmt::print("note transfers: {} ({} succeeded), warm-up {}, {:.0f} ms each\n", transfers, transferred,
               transfer_warm_up,
               1000.0 * std::chrono::duration<double>(end_transfers.at - transfers_start.at).count() /
                   static_cast<double>(transfers));
    fmt::print("  resident memory: {:.1f} MiB before, {:.1f} MiB after warm-up, {:.1f} MiB at the end\n",
               transfers_start.rss_mib, transfers_warm.rss_mib, end_transfers.rss_mib);
    fmt::print("  heap in use: {:.2f} MiB before, {:.2f} MiB after warm-up, {:.2f} MiB at the end\n",
               transfers_start.heap_mib, transfers_warm.heap_mib, end_transfers.heap_mib);
    fmt::print("  threads: {} before, {} after warm-up, {} at the end\n", transfers_start.threads,
               transfers_warm.threads, end_transfers.threads);
    fmt::print("  open file descriptors: {} before, {} after warm-up, {} at the end\n", transfers_start.fds,
               transfers_warm.fds, end_transfers.fds);
  }
  fmt::print("cpu while dictating: {:.2f} % of one core (whole run), {:.2f} % after warm-up\n",
             cpu_percent(start, end_dictating), cpu_percent(after_warm_up, end_dictating));
  fmt::print("cpu while idle: {:.3f} % of one core over {} s\n", cpu_percent(end_busy, end_idle), idle_s);
  const double dictating_s = std::chrono::duration<double>(end_dictating.at - start.at).count();
  const double idle_wall_s = std::chrono::duration<double>(end_idle.at - end_busy.at).count();
  fmt::print("cpu by thread (% of one core while dictating / while idle):\n");
  for (const auto& [name, seconds] : threads_idle) {
    const auto dictating = threads_dictating.find(name);
    const auto busy = threads_busy.find(name);
    fmt::print("  {:<16} {:7.3f} / {:7.3f}\n", name,
               100.0 * (dictating == threads_dictating.end() ? 0.0 : dictating->second) / dictating_s,
               100.0 * (seconds - (busy == threads_busy.end() ? 0.0 : busy->second)) / idle_wall_s);
  }
  return landed == dictations && transferred == transfers ? 0 : 1;
}
