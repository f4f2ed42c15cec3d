#pragma once
// Errors with a context chain, and the Result type every fallible operation returns.
//
// An Error is a list of messages, outermost first: "reading settings" caused by
// "permission denied". fmt "{}" prints the outermost message alone, "{:#}" the whole
// chain joined by ": ".

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace morvane::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error from the operating system or a library error code; the message is the code's own text.
  static Error from_code(const std::error_code& ec) { return Error(ec.message()); }
  // The current errno as an Error.
  static Error from_errno();

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // The outermost message ("{}").
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The message followed by each cause after ": " ("{:#}").
  std::string full() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `return base::fail("no platform config directory");`
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds an outer message to a failed result; a success passes through unchanged.
template <class T>
Result<T> context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace morvane::base

template <>
struct fmt::formatter<morvane::base::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const morvane::base::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
  }
};
