// Named threads with a chosen stack size on Windows (CreateThread, SetThreadDescription).

#include "platform/thread.hpp"

#include <windows.h>

#include <utility>

#include "platform/win32/common.hpp"

namespace morvane::platform {

// Shared by the owning Thread and the running thread, which has only a raw pointer to it. It must
// outlive the thread, so join waits before freeing it.
struct Thread::Impl {
  HANDLE handle = nullptr;
  std::function<void()> body;
  std::string name;
};

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// Thread descriptions exist from Windows 10 1607 on; older systems simply keep no names.
template <class F>
F kernel_function(const char* name) {
  // Looked up at run time, so the program still starts where the function does not exist; callers
  // must expect null. kernel32 is loaded in every Win32 process, so no library needs loading or
  // releasing.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel, name))) : nullptr;
}

DWORD WINAPI thread_main(LPVOID arg) {
  auto* impl = static_cast<Thread::Impl*>(arg);
  // Named before the body runs, so the body already sees its own name.
  if (!impl->name.empty()) set_current_thread_name(impl->name);
  impl->body();
  return 0;
}

}  // namespace

Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far to end; replacing impl_ first would free data that thread
    // still uses.
    join();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Thread::~Thread() { join(); }

// Does nothing on a moved-from or already joined Thread, so the destructor can call it regardless.
// A thread must not join itself: it would wait forever.
void Thread::join() {
  if (!impl_) return;
  WaitForSingleObject(impl_->handle, INFINITE);
  CloseHandle(impl_->handle);
  impl_.reset();
}

void set_current_thread_name(std::string_view name) {
  if (auto set = kernel_function<SetDescription>("SetThreadDescription")) {
    // Best effort: a name that cannot be converted or set is dropped without an error.
    if (auto wide = win32::to_wide(system_thread_name(name))) set(GetCurrentThread(), wide->c_str());
  }
}

base::Result<Thread> spawn_thread(std::string_view name, std::size_t stack_size, std::function<void()> body) {
  auto impl = std::make_unique<Thread::Impl>();
  impl->body = std::move(body);
  impl->name = system_thread_name(name);
  // The size reserves the address space; pages are committed as the stack grows into them.
  impl->handle = CreateThread(nullptr, stack_size, &thread_main, impl.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // On failure no thread exists, so `impl` and the body are simply freed and the body never runs.
  if (!impl->handle) return base::fail(win32::last_error());
  Thread t;
  // Moving the pointer leaves Impl at the same address, so the one given to the new thread stays
  // valid.
  t.impl_ = std::move(impl);
  return t;
}

std::string current_thread_name() {
  auto get = kernel_function<GetDescription>("GetThreadDescription");
  if (!get) return {};
  PWSTR text = nullptr;
  if (FAILED(get(GetCurrentThread(), &text)) || !text) return {};
  std::string out = win32::from_wide(text);
  // The system allocated the text for the caller, who must release it with LocalFree.
  LocalFree(text);
  return out;
}

std::size_t current_thread_stack_size() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  // Measures the whole reserved range, not the part in use: a 1 MiB reservation gives 1048576.
  return high > low ? static_cast<std::size_t>(high - low) : 0;
}

}  // namespace morvane::platform
