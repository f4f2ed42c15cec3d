/*
 * Delivers system-wide keyboard and mouse events to callbacks, and turns global hot keys into
 * pressed and released notifications. The hook half lives on the thread that installs it: a
 * thread-local pointer leads the plain hook procedures back to their instance, and that thread
 * must keep waiting and pumping for events to arrive. The hot-key half owns a message window on a
 * separate thread; callers send it requests and wait for the answer, while a shared mutex guards
 * the registrations, the held shortcut and the handler. Handlers run on that window's thread,
 * outside the lock.
 */
#include "platform/win32/hooks.hpp"

#include <fmt/format.h>

namespace morvane::platform::win32 {

namespace {

// The instance whose hooks the calling thread installed: the system calls hook procedures on
// that thread only, while it pumps messages.
thread_local Win32InputHooks* current_hooks = nullptr;

// Copies the event into the portable form and asks the instance synchronously, so a slow callback
// delays input. Returning 1 swallows the event; otherwise it goes on to the next hook, as must any
// call whose code is not HC_ACTION.
LRESULT CALLBACK keyboard_proc(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && current_hooks) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
    LowLevelKeyEvent e;
    e.message = static_cast<KeyMessage>(wp);
    e.vk = k->vkCode;
    e.scan_code = k->scanCode;
    e.flags = k->flags;
    e.time = k->time;
    e.extra_info = k->dwExtraInfo;
    if (current_hooks->on_key(e) == HookVerdict::withhold) return 1;
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK mouse_proc(int code, WPARAM wp, LPARAM lp) {
  if (code == HC_ACTION && current_hooks) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lp);
    LowLevelMouseEvent e;
    e.message = static_cast<MouseMessage>(wp);
    e.x = m->pt.x;
    e.y = m->pt.y;
    e.mouse_data = m->mouseData;
    e.flags = m->flags;
    e.time = m->time;
    e.extra_info = m->dwExtraInfo;
    if (current_hooks->on_mouse(e) == HookVerdict::withhold) return 1;
  }
  return CallNextHookEx(nullptr, code, wp, lp);
}

}  // namespace

// An auto-reset event, initially unset: a wake() that comes before the wait is remembered, and one
// finished wait consumes it.
Win32InputHooks::Win32InputHooks() : wake_event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Win32InputHooks::~Win32InputHooks() {
  // Only the installing thread may unhook; a destructor elsewhere leaves that to the system.
  if (current_hooks == this) remove_hooks();
}

namespace {

// A thread gets its message queue with its first user32 call; a low-level hook installed before
// that can miss the first events, so the queue is made first.
void ensure_message_queue() {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

}  // namespace

// Must be called on the thread that will pump messages. One thread serves one instance, so a
// second instance is refused until the first calls remove_hooks(). Calling again on the same
// instance swaps the callback and keeps the existing hook.
bool Win32InputHooks::install_keyboard_hook(KeyboardHookProc proc) {
  if (current_hooks && current_hooks != this) return false;
  ensure_message_queue();
  // The callback and the thread's instance are set before the hook exists, so the first event
  // already finds them.
  keyboard_ = std::move(proc);
  current_hooks = this;
  if (keyboard_hook_) return true;
  // Thread id 0 hooks the whole desktop, which low-level hooks require; the procedure still runs
  // on this thread.
  keyboard_hook_ = SetWindowsHookExW(WH_KEYBOARD_LL, &keyboard_proc, GetModuleHandleW(nullptr), 0);
  return keyboard_hook_ != nullptr;
}

bool Win32InputHooks::install_mouse_hook(MouseHookProc proc) {
  if (current_hooks && current_hooks != this) return false;
  ensure_message_queue();
  mouse_ = std::move(proc);
  current_hooks = this;
  if (mouse_hook_) return true;
  mouse_hook_ = SetWindowsHookExW(WH_MOUSE_LL, &mouse_proc, GetModuleHandleW(nullptr), 0);
  return mouse_hook_ != nullptr;
}

void Win32InputHooks::remove_hooks() {
  if (keyboard_hook_) UnhookWindowsHookEx(keyboard_hook_);
  if (mouse_hook_) UnhookWindowsHookEx(mouse_hook_);
  keyboard_hook_ = nullptr;
  mouse_hook_ = nullptr;
  keyboard_ = nullptr;
  mouse_ = nullptr;
  // Frees the thread for another instance.
  if (current_hooks == this) current_hooks = nullptr;
}

HookVerdict Win32InputHooks::on_key(const LowLevelKeyEvent& e) {
  return keyboard_ ? keyboard_(e) : HookVerdict::pass_on;
}

HookVerdict Win32InputHooks::on_mouse(const LowLevelMouseEvent& e) {
  return mouse_ ? mouse_(e) : HookVerdict::pass_on;
}

void Win32InputHooks::pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Returns on timeout, on wake() or when messages are waiting, without saying which; the caller
// then pumps. MWMO_INPUTAVAILABLE also counts messages that an earlier peek saw but left queued,
// which would otherwise not end the wait.
void Win32InputHooks::wait_for_input(std::chrono::milliseconds timeout) {
  HANDLE h = wake_event_.get();
  // A negative timeout becomes 0, since -5 cast to DWORD would mean a wait of weeks.
  const auto ms = static_cast<DWORD>(timeout.count() < 0 ? 0 : timeout.count());
  MsgWaitForMultipleObjectsEx(1, &h, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

void Win32InputHooks::wake() { SetEvent(wake_event_.get()); }

bool Win32InputHooks::key_down(VirtualKey vk) const {
  // The high bit is the key's current state; the low bit, about presses since an earlier query, is
  // ignored.
  return (GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0;
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr UINT msg_register = WM_APP + 1;
constexpr UINT msg_unregister = WM_APP + 2;
constexpr UINT_PTR release_timer = 1;
constexpr wchar_t shortcut_class[] = L"MorvaneGlobalShortcuts";

// Lives on the caller's stack and is passed by address, which works because SendMessageW returns
// only after the window procedure has handled it. An error other than ERROR_SUCCESS is the sole
// sign of failure.
struct Request {
  Shortcut shortcut;
  DWORD error = ERROR_SUCCESS;
};

}  // namespace

// Shared by callers and the window thread. The window keeps a raw pointer to it, so it must
// outlive that thread.
struct Win32GlobalShortcuts::State {
  mutable std::mutex mu;
  HWND window = nullptr;
  std::map<int, Shortcut> ids;  // hot-key id -> accelerator
  int next_id = 1;
  ShortcutHandler handler;
  std::optional<Shortcut> held;  // pressed, release not yet seen

  // Returns a copy so that the handler can run without the lock and may itself call back into this
  // class.
  ShortcutHandler current_handler() {
    std::lock_guard lock(mu);
    return handler;
  }
};

namespace {

// True while every modifier in the mask is down; either Windows key satisfies the super bit. For
// Ctrl+Shift, letting go of Shift alone gives false.
bool modifiers_held(std::uint32_t modifiers) {
  auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
  if ((modifiers & shortcut_alt) && !down(VK_MENU)) return false;
  if ((modifiers & shortcut_ctrl) && !down(VK_CONTROL)) return false;
  if ((modifiers & shortcut_shift) && !down(VK_SHIFT)) return false;
  if ((modifiers & shortcut_super) && !down(VK_LWIN) && !down(VK_RWIN)) return false;
  return true;
}

// Runs on the window's thread, where RegisterHotKey and UnregisterHotKey have to be called for
// this window. Messages sent during window creation arrive before the state pointer is set, so
// only the cases below may use it.
LRESULT CALLBACK shortcut_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* state = reinterpret_cast<Win32GlobalShortcuts::State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case msg_register: {
      auto* req = reinterpret_cast<Request*>(lp);
      std::lock_guard lock(state->mu);
      // Ids are not reused, and a failed attempt uses one up too. If id 1 is unregistered and the
      // shortcut registered again as 2, a WM_HOTKEY still queued for 1 matches nothing.
      const int id = state->next_id++;
      // MOD_NOREPEAT: a key held down gives one press, its release is found by polling.
      if (!RegisterHotKey(hwnd, id, req->shortcut.modifiers | MOD_NOREPEAT, req->shortcut.key)) {
        req->error = GetLastError();
        if (req->error == ERROR_SUCCESS) req->error = ERROR_HOTKEY_ALREADY_REGISTERED;
      } else {
        state->ids.emplace(id, req->shortcut);
      }
      return 0;
    }
    case msg_unregister: {
      auto* req = reinterpret_cast<Request*>(lp);
      std::lock_guard lock(state->mu);
      for (auto it = state->ids.begin(); it != state->ids.end(); ++it) {
        if (it->second == req->shortcut) {
          if (!UnregisterHotKey(hwnd, it->first)) req->error = GetLastError();
          state->ids.erase(it);
          return 0;
        }
      }
      req->error = ERROR_HOTKEY_NOT_REGISTERED;
      return 0;
    }
    case WM_HOTKEY: {
      std::optional<Shortcut> pressed;
      {
        std::lock_guard lock(state->mu);
        // One shortcut is tracked at a time: while one is held, another's press is ignored.
        if (auto it = state->ids.find(static_cast<int>(wp)); it != state->ids.end() && !state->held) {
          pressed = it->second;
          state->held = it->second;
        }
      }
      if (pressed) {
        SetTimer(hwnd, release_timer, Win32GlobalShortcuts::release_poll_ms, nullptr);
        if (auto h = state->current_handler()) h(*pressed, ShortcutState::pressed);
      }
      return 0;
    }
    case WM_TIMER: {
      if (wp != release_timer) break;
      std::optional<Shortcut> released;
      {
        std::lock_guard lock(state->mu);
        if (state->held) {
          const bool key = (GetAsyncKeyState(static_cast<int>(state->held->key)) & 0x8000) != 0;
          // Letting go of the key or of any required modifier counts as release: with Ctrl+Space,
          // lifting Ctrl is enough. Clearing `held` under the lock gives one notification, even if
          // a tick was already queued when the timer is killed.
          if (!key || !modifiers_held(state->held->modifiers)) {
            released = state->held;
            state->held.reset();
          }
        }
      }
      if (released) {
        KillTimer(hwnd, release_timer);
        if (auto h = state->current_handler()) h(*released, ShortcutState::released);
      }
      return 0;
    }
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

Win32GlobalShortcuts::Win32GlobalShortcuts() : state_(std::make_shared<State>()) {
  // A class name can be registered once per process, so the static makes later instances reuse it.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &shortcut_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = shortcut_class;
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  auto started = start_message_window(shortcut_class, L"", state_.get());
  state_->window = started.window;
  thread_ = std::move(started.thread);
}

Win32GlobalShortcuts::~Win32GlobalShortcuts() {
  if (state_->window) {
    for (const auto& [id, s] : state_->ids) UnregisterHotKey(state_->window, id);
    // Only the owning thread may destroy a window, so it is asked to: WM_CLOSE leads to
    // WM_DESTROY, whose quit message ends the pump and lets the join return. For that reason the
    // object must not be destroyed from inside its handler.
    PostMessageW(state_->window, WM_CLOSE, 0, 0);
  }
  if (thread_.joinable()) thread_.join();
}

base::Status Win32GlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  if (!state_->window) return base::fail(system_error(ERROR_INVALID_WINDOW_HANDLE));
  // The lock taken by this check is released before the message is sent; holding it would deadlock
  // with the window procedure, which takes it too.
  if (is_registered(shortcut)) return base::fail(system_error(ERROR_HOTKEY_ALREADY_REGISTERED));
  Request req{shortcut};
  SendMessageW(state_->window, msg_register, 0, reinterpret_cast<LPARAM>(&req));
  if (req.error != ERROR_SUCCESS) return base::fail(system_error(req.error));
  return {};
}

base::Status Win32GlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  if (!state_->window) return base::fail(system_error(ERROR_INVALID_WINDOW_HANDLE));
  Request req{shortcut};
  SendMessageW(state_->window, msg_unregister, 0, reinterpret_cast<LPARAM>(&req));
  if (req.error != ERROR_SUCCESS) return base::fail(system_error(req.error));
  return {};
}

bool Win32GlobalShortcuts::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(state_->mu);
  for (const auto& [id, s] : state_->ids) {
    if (s == shortcut) return true;
  }
  return false;
}

// A call already under way on the window thread may still finish with the old handler after this
// returns.
void Win32GlobalShortcuts::set_handler(ShortcutHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

}  // namespace morvane::platform::win32
