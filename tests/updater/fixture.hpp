#pragma once
// What the updater tests share: the update-service peer with its signing key, the real network,
// a simulated shell whose temporary folder is a fresh folder of the test's own.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/updater.hpp"
#include "peers/update_service/update_service.hpp"
#include "platform/beast/network.hpp"
#include "platform/sim/shell.hpp"

namespace morvane::framework::testing {

struct TempDir {
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("morvane-updater-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // The entries of the folder, by name.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
  }
  std::filesystem::path path;
};

// A package: some bytes that look like an installer.
inline std::string package_bytes(std::size_t size = 4096) {
  std::string out = "MZ";
  for (std::size_t i = 0; out.size() < size; ++i) out.push_back(static_cast<char>((i * 131) % 251));
  return out;
}

// The lines of a signature file, and the file with line `n` (0-based) replaced.
inline std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(file.substr(start, nl - start));
  }
  return lines;
}
inline std::string line_of(const std::string& file, std::size_t n) { return lines_of(file).at(n); }
inline std::string with_line(const std::string& file, std::size_t n, const std::string& line) {
  auto lines = lines_of(file);
  lines.at(n) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() { shell->set_temp_dir(temp.path); }

  UpdaterConfig config() const { return UpdaterConfig{{service.endpoint()}, service.key().configured_key()}; }
  static UpdaterOptions staying_options() {
    UpdaterOptions o;
    o.exit_after_install = false;
    return o;
  }

  // A release that the service offers, signed by the service's key.
  std::string offer(const std::string& version, const std::string& bytes) {
    auto url = service.serve_package("morvane-" + version + "-setup.exe", bytes);
    service.offer(peers::UpdateService::release_json(version, url, service.key().sign(bytes)));
    return url;
  }

  template <class T>
  static T run(Task<T> task) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return f.get();
  }

  peers::UpdateService service;
  std::shared_ptr<platform::Network> net = platform::beast::make_network();
  std::shared_ptr<platform::sim::SimShell> shell = std::make_shared<platform::sim::SimShell>();
  TempDir temp;
};

}  // namespace morvane::framework::testing
