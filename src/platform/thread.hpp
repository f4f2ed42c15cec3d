#pragma once
// Named threads with a chosen stack size. The generated application context is large enough to
// need more stack than a default thread has, so start-up builds it on a thread made here.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvane::platform {

// A started thread; join() waits for it. Destroying a Thread that was not joined joins it, so a
// thread never outlives the object that owns it.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  void join();
  bool joinable() const { return impl_ != nullptr; }

  struct Impl;

 private:
  friend base::Result<Thread> spawn_thread(std::string_view, std::size_t, std::function<void()>);
  std::unique_ptr<Impl> impl_;
};

// Starts `body` on a new thread with a stack of `stack_size` bytes, named `name` (as much of it
// as the system keeps: Linux holds 15 bytes, so longer names are cut at a character boundary).
// The error is the operating system's text. `body` should not throw: wrap it in
// base::catch_panics when it may panic.
base::Result<Thread> spawn_thread(std::string_view name, std::size_t stack_size, std::function<void()> body);

// The name the system holds for a thread: at most 15 bytes of UTF-8, never a broken character
// (Linux's limit, used everywhere so that a name reads back alike on every system).
inline std::string system_thread_name(std::string_view name) {
  constexpr std::size_t limit = 15;
  if (name.size() <= limit) return std::string(name);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

// Names the calling thread (cut as system_thread_name does), for threads started elsewhere
// (std::thread, a library's callback thread). Systems without thread names keep none.
void set_current_thread_name(std::string_view name);

// For the calling thread: its name as the system holds it, and its stack size in bytes (0 when
// the system does not tell).
std::string current_thread_name();
std::size_t current_thread_stack_size();

}  // namespace morvane::platform
