#include "base/panic.hpp"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "base/log.hpp"

namespace morvane::base {
namespace {

std::atomic<bool> hook_installed{false};

// Paths relative to the project root, as the source tree names them ("src/core/core.cpp").
std::string_view relative_file(std::string_view file) {
#ifdef MORVANE_SOURCE_ROOT
  constexpr std::string_view root = MORVANE_SOURCE_ROOT "/";
  if (file.starts_with(root)) file.remove_prefix(root.size());
#endif
  return file;
}

}  // namespace

std::string panic_location(const std::source_location& where) {
  return fmt::format("{}:{}", relative_file(where.file_name()), where.line());
}

std::string panic_description(const std::optional<std::string>& message, const std::source_location& where) {
  std::string d = fmt::format("panicked at {}:{}:{}", relative_file(where.file_name()), where.line(), where.column());
  if (message) {
    d += ":\n";
    d += *message;
  }
  return d;
}

void install_panic_hook() { hook_installed.store(true); }

void run_panic_hook(const Panic& p) {
  std::string text = fmt::format("PANIC at {}: {}", panic_location(p.where()), panic_description(p.message(), p.where()));
  if (hook_installed.load()) {
    log::error(log::root_target, "{}", text);
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
  } else {
    // The default report, before the program's hook exists.
    std::fprintf(stderr, "thread panicked at %s:%u:%u:\n%s\n", relative_file(p.where().file_name()).data(),
                 p.where().line(), p.where().column(), p.message() ? p.message()->c_str() : "explicit panic");
  }
}

void panic(std::string_view message, std::source_location where) {
  Panic p(std::string(message), where);
  run_panic_hook(p);
  throw p;
}

void panic_without_message(std::source_location where) {
  Panic p(std::nullopt, where);
  run_panic_hook(p);
  throw p;
}

bool catch_panics(const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const Panic&) {
    return false;
  } catch (const std::exception& e) {
    try {
      run_panic_hook(Panic(std::string(e.what()), std::source_location::current()));
    } catch (...) {
    }
    return false;
  } catch (...) {
    try {
      run_panic_hook(Panic(std::nullopt, std::source_location::current()));
    } catch (...) {
    }
    return false;
  }
}

}  // namespace morvane::base
