/*
 * Stands in for the system shell by keeping folders in memory and recording requests instead of
 * carrying them out. Opening a URL or starting a program only appends to a list that can be read
 * back later, unless the matching failure switch is set. One mutex guards the folders, switches
 * and lists, and the getters return copies, so a caller's result does not change with later calls.
 */
#include "platform/sim/shell.hpp"

#include <atomic>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

namespace morvane::platform::sim {

namespace {
std::filesystem::path system_temp() {
  std::error_code ec;
  // The error_code overload reports a missing temporary folder without throwing, which allows the
  // fallback below.
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}
// Each simulated shell gets a roaming folder of its own (created only when something writes to
// it), so that two desktops in one test run never share their files.
std::filesystem::path fresh_roaming() {
  static std::atomic<unsigned> counter{0};
  // The pid separates processes and the counter separates shells within one: in process 4321 the
  // first shell gets morvane-sim-4321-0/roaming, the second morvane-sim-4321-1/roaming.
  return system_temp() / fmt::format("morvane-sim-{}-{}", ::getpid(), counter.fetch_add(1)) / "roaming";
}

}  // namespace

SimShell::SimShell() : roaming_(fresh_roaming()), temp_(system_temp()) {}

base::Result<std::filesystem::path> SimShell::roaming_app_data() const {
  std::lock_guard lock(mutex_);
  if (!roaming_) return base::fail(std::string(no_folder_text));
  return *roaming_;
}

std::filesystem::path SimShell::temp_dir() const {
  std::lock_guard lock(mutex_);
  return temp_;
}

base::Status SimShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  // A refused request returns before the list is touched, so only successful ones are recorded.
  if (fail_open_url_) return base::fail(std::string(start_failed_text));
  urls_.emplace_back(url);
  return {};
}

base::Status SimShell::start_process(std::string_view program, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  if (fail_start_process_) return base::fail(std::string(start_failed_text));
  processes_.push_back({std::string(program), args});
  return {};
}

// Passing nullopt makes roaming_app_data fail from then on.
void SimShell::set_roaming_app_data(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  roaming_ = std::move(folder);
}

void SimShell::set_temp_dir(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  temp_ = std::move(folder);
}

void SimShell::fail_open_url(bool on) {
  std::lock_guard lock(mutex_);
  fail_open_url_ = on;
}

void SimShell::fail_start_process(bool on) {
  std::lock_guard lock(mutex_);
  fail_start_process_ = on;
}

std::vector<std::string> SimShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::vector<SimShell::StartedProcess> SimShell::started_processes() const {
  std::lock_guard lock(mutex_);
  return processes_;
}

}  // namespace morvane::platform::sim
