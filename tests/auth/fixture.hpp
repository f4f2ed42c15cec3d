#pragma once
// A fresh configuration folder, a simulated vault and data protection, and the account state
// built over them, per test.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>

#include <unistd.h>

#include "auth/auth.hpp"
#include "base/fs.hpp"
#include "platform/beast/network.hpp"
#include "platform/sim/credentials.hpp"
#include "platform/sim/protect.hpp"

namespace morvane::auth::testing {

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    static std::atomic<int> counter{0};
    dir = std::filesystem::temp_directory_path() /
          fmt::format("morvane-auth-{}-{}-{}", ::getpid(), counter++, std::random_device{}());
    std::filesystem::create_directories(dir);
    config = dir / "config";
    build_state("http://127.0.0.1:9");
  }
  ~AuthTest() override {
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void build_state(std::string base_url, std::chrono::milliseconds timeout = account_request_timeout) {
    state = make_auth_state(std::move(base_url), config, AuthPlatform{store, protect, net}, timeout);
  }

  // Runs a task to completion on a private io_context.
  template <class T>
  T run(Task<T> task) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return f.get();
  }

  void write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(fs::replace_file(path, text));
  }
  std::optional<std::string> read(const std::filesystem::path& path) {
    auto text = fs::read_file(path);
    if (!text) return std::nullopt;
    return *text;
  }

  // The vault blob of a text, as the store keeps it (UTF-16LE).
  static platform::Bytes utf16le(std::u16string_view units) {
    platform::Bytes out;
    for (char16_t u : units) {
      out.push_back(static_cast<std::uint8_t>(u & 0xff));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
  }
  void plant(std::string_view key, platform::Bytes blob) {
    platform::GenericCredential c;
    c.target_name = fmt::format("{}.ai.morvane.deradez", key);
    c.user_name = std::string(key);
    c.blob = std::move(blob);
    c.persist = platform::CredentialPersist::enterprise;
    store->put(std::move(c));
  }

  std::filesystem::path dir;
  std::filesystem::path config;
  std::shared_ptr<platform::sim::SimCredentialStore> store = std::make_shared<platform::sim::SimCredentialStore>();
  std::shared_ptr<platform::sim::SimDataProtection> protect = std::make_shared<platform::sim::SimDataProtection>();
  std::shared_ptr<platform::Network> net = std::make_shared<platform::beast::BeastNetwork>();
  std::unique_ptr<AuthState> state;
};

}  // namespace morvane::auth::testing
