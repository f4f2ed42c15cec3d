#pragma once
// Panics: a broken invariant or an unrecoverable state. base::panic runs the process-wide
// panic hook (which logs "PANIC at file:line: panicked at file:line:column:\nmessage" and
// writes the same text to standard error), then throws base::Panic, which unwinds to the
// nearest task, thread or callback boundary. At the entry point a panic ends the process
// with exit code 101.

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace morvane::base {

inline constexpr int panic_exit_code = 101;

class Panic : public std::exception {
 public:
  Panic(std::optional<std::string> message, std::source_location where)
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_ ? message_->c_str() : "explicit panic"; }
  const std::optional<std::string>& message() const { return message_; }
  const std::source_location& where() const { return where_; }

 private:
  std::optional<std::string> message_;
  std::source_location where_;
};

// Panics with a text message.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());
// Panics without a text message (the report ends after the column).
[[noreturn]] void panic_without_message(std::source_location where = std::source_location::current());
// `base::expect(cond, "embedded profiles.json must be valid")`.
inline void expect(bool condition, std::string_view message,
                   std::source_location where = std::source_location::current()) {
  if (!condition) panic(message, where);
}

// The two texts of a panic report.
std::string panic_location(const std::source_location& where);     // "src/x.cpp:12"
std::string panic_description(const std::optional<std::string>& message,
                              const std::source_location& where);  // "panicked at src/x.cpp:12:5:\nmsg"

// Installs the program's hook (replacing, not chaining, whatever was there). It also takes over
// std::terminate: an exception that escapes a thread is reported like a panic (unless it is a
// Panic, which the hook has reported already) and the process ends with exit code 101.
void install_panic_hook();
// Runs the installed hook for a panic (base::panic calls this before throwing).
void run_panic_hook(const Panic& p);

// Runs `fn`, catching a Panic (already reported by the hook) or any other exception (reported
// as a panic). Returns false when something was caught. For thread, task and callback boundaries.
bool catch_panics(const std::function<void()>& fn) noexcept;

// For the entry point: runs `body` and answers the process's exit code, 0 when it returns and
// 101 when a panic (or any other exception, reported as one) escapes it.
//   int main() { return morvane::base::run_main([] { ... }); }
int run_main(const std::function<void()>& body) noexcept;

}  // namespace morvane::base
