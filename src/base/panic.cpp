#include "base/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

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
  // A compiler cache may hand the compiler paths relative to the build folder
  // ("../../src/core/core.cpp"); the project-relative part is what follows the climb.
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.find('/') + 1);
  return file;
}

// One write, so that reports from threads panicking at once do not interleave mid-line.
void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Reports an exception that is not a Panic as a panic at `where`.
void report_foreign(std::exception_ptr e, std::source_location where) {
  try {
    std::rethrow_exception(e);
  } catch (const Panic&) {
    // Reported by the hook when it was raised.
  } catch (const std::exception& ex) {
    run_panic_hook(Panic(std::string(ex.what()), where));
  } catch (...) {
    run_panic_hook(Panic(std::nullopt, where));
  }
}

[[noreturn]] void on_terminate() noexcept {
  if (auto e = std::current_exception()) {
    try {
      report_foreign(e, std::source_location::current());
    } catch (...) {
    }
  } else {
    try {
      run_panic_hook(Panic(std::string("terminate called without an active exception"), std::source_location::current()));
    } catch (...) {
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(panic_exit_code);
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

void install_panic_hook() {
  hook_installed.store(true);
  std::set_terminate(&on_terminate);
}

void run_panic_hook(const Panic& p) {
  if (hook_installed.load()) {
    std::string text = fmt::format("PANIC at {}: {}", panic_location(p.where()), panic_description(p.message(), p.where()));
    log::error(log::root_target, "{}", text);
    text += '\n';
    write_stderr(text);
  } else {
    // The default report, before the program's hook exists.
    write_stderr(fmt::format("thread panicked at {}:{}:{}:\n{}\n", relative_file(p.where().file_name()),
                             p.where().line(), p.where().column(), p.what()));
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
  } catch (...) {
    try {
      report_foreign(std::current_exception(), std::source_location::current());
    } catch (...) {
    }
    return false;
  }
}

int run_main(const std::function<void()>& body) noexcept { return catch_panics(body) ? 0 : panic_exit_code; }

}  // namespace morvane::base
