/*
 * Runs functions on POSIX threads of a chosen stack size: spawn_thread fills a heap-allocated Impl
 * that the new thread reads its name and body from, and the owning Thread joins before freeing it.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace morvane::platform {

struct Thread::Impl {
  pthread_t id{};
  std::function<void()> body;
  std::string name;
};

namespace {

void* thread_main(void* arg) {
  auto* impl = static_cast<Thread::Impl*>(arg);
  if (!impl->name.empty()) set_current_thread_name(impl->name);
  impl->body();
  return nullptr;
}

// The pthread functions return their error code instead of setting errno, so the code comes in as
// an argument.
base::Error os_error(int code) { return base::Error(std::error_code(code, std::generic_category()).message()); }

}  // namespace

Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far, since replacing impl_ frees the body that thread may still
    // be running.
    join();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Thread::~Thread() { join(); }

void Thread::join() {
  if (!impl_) return;
  pthread_join(impl_->id, nullptr);
  impl_.reset();
}

base::Result<Thread> spawn_thread(std::string_view name, std::size_t stack_size, std::function<void()> body) {
  auto impl = std::make_unique<Thread::Impl>();
  impl->body = std::move(body);
  impl->name = system_thread_name(name);

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return base::fail(os_error(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  // The new thread gets the raw Impl address, which stays the same when the unique_ptr moves into
  // the Thread below.
  if (rc == 0) rc = pthread_create(&impl->id, &attr, &thread_main, impl.get());
  pthread_attr_destroy(&attr);
  // A refused stack size skips pthread_create and ends here too, with no thread started.
  if (rc != 0) return base::fail(os_error(rc));

  Thread t;
  t.impl_ = std::move(impl);
  return t;
}

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), system_thread_name(name).c_str());
}

std::string current_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

}  // namespace morvane::platform
