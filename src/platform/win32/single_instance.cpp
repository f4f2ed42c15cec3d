/*
 * Lets the first process of a session claim a named mutex and later ones pass it their working
 * directory and arguments. acquire decides the role: the first process starts a listener window on
 * its own thread, a later one encodes its launch, finds that window by class and name, and sends
 * the bytes. listener_proc decodes them and runs the callback on the listener thread. State is
 * shared with that thread, so the destructor closes the window and joins before State is freed.
 */
#include "platform/win32/single_instance.hpp"

#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

namespace {

constexpr wchar_t window_class[] = L"MorvaneSingleInstanceListener";
// Tags the WM_COPYDATA payload, so that stray messages of other programs are ignored.
constexpr ULONG_PTR copy_data_tag = 0x4D52564E;

// Writes a four-byte length, lowest byte first, then the bytes: "ab" becomes 02 00 00 00 61 62.
// Text may therefore hold blanks, quotes or nulls without escaping.
void put_text(std::string& out, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += s;
}

// Reads one such text and moves `in` past it, so successive calls walk the message. A length
// larger than what is left gives nullopt.
std::optional<std::string> get_text(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  // Through unsigned char first: a negative char would otherwise spread its sign bit over the
  // higher bytes.
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)])) << (8 * i);
  in.remove_prefix(4);
  if (in.size() < n) return std::nullopt;
  std::string s(in.substr(0, n));
  in.remove_prefix(n);
  return s;
}

// Names of kernel objects cannot hold backslashes; the slot is per session ("Local\").
std::wstring object_name(std::string_view app_id, std::wstring_view kind) {
  std::wstring id = to_wide(app_id).value_or(L"");
  for (auto& c : id) {
    if (c == L'\\') c = L'_';
  }
  return std::wstring(kind) + id;
}

}  // namespace

std::string encode_second_launch(const SecondLaunch& launch) {
  std::string out;
  put_text(out, launch.cwd);
  put_text(out, std::to_string(launch.args.size()));
  for (const auto& a : launch.args) put_text(out, a);
  return out;
}

std::optional<SecondLaunch> decode_second_launch(std::string_view data) {
  SecondLaunch out;
  auto cwd = get_text(data);
  auto count = get_text(data);
  if (!cwd || !count) return std::nullopt;
  out.cwd = std::move(*cwd);
  std::size_t n = 0;
  for (char c : *count) {
    // The limit is tested before the multiplication, so `n` cannot pass 1000009 and cannot
    // overflow. An oversized count fails below, when the data run out.
    if (c < '0' || c > '9' || n > 100000) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto a = get_text(data);
    if (!a) return std::nullopt;
    out.args.push_back(std::move(*a));
  }
  // Bytes left over mean the message is not in this format, so the whole of it is refused.
  if (!data.empty()) return std::nullopt;
  return out;
}

// The listener window holds a raw pointer to this, so it must stay at one address until the
// listener thread has ended.
struct Win32SingleInstance::State {
  Handle mutex;
  HWND window = nullptr;
  std::thread listener;
  std::function<void(SecondLaunch)> callback;
};

namespace {

LRESULT CALLBACK listener_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    auto* state = reinterpret_cast<Win32SingleInstance::State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (!state || !data || data->dwData != copy_data_tag) return FALSE;
    auto launch = decode_second_launch(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
    if (!launch) return FALSE;
    // Runs on the listener thread while the sender waits for the answer, for at most five seconds
    // per try; a slow callback holds up the second process.
    if (state->callback) state->callback(std::move(*launch));
    return TRUE;
  }
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void register_class() {
  // The static makes registration run once per process, even with several instances. A class that
  // exists already counts as done.
  static const bool done = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &listener_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = window_class;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  (void)done;
}

}  // namespace

Win32SingleInstance::Win32SingleInstance() : state_(std::make_unique<State>()) {}

Win32SingleInstance::~Win32SingleInstance() {
  // Only the thread that made a window may destroy it, so the close is posted. listener_proc then
  // destroys the window and posts the quit message, and the join waits for the thread to end.
  if (state_->window) PostMessageW(state_->window, WM_CLOSE, 0, 0);
  if (state_->listener.joinable()) state_->listener.join();
}

// Returns true when this process is the first, false when a running instance accepted the launch,
// and an error when neither came about. `self` is used only in the second case, `on_second_launch`
// only in the first.
base::Result<bool> Win32SingleInstance::acquire(std::string_view app_id, const SecondLaunch& self,
                                                std::function<void(SecondLaunch)> on_second_launch) {
  if (state_->mutex) return base::fail("the single-instance slot is claimed already");
  const std::wstring mutex_name = object_name(app_id, L"Local\\morvane-instance-");
  const std::wstring window_name = object_name(app_id, L"morvane-instance-");
  HANDLE m = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
  if (!m) return base::fail(last_error());
  // CreateMutexW succeeds with a valid handle even if the name exists; only the last error tells,
  // so it must be read before another call changes it.
  const bool first = GetLastError() != ERROR_ALREADY_EXISTS;
  if (!first) {
    CloseHandle(m);
    // The first instance makes its window right after the mutex: give it a moment to appear.
    const std::string payload = encode_second_launch(self);
    // Up to 100 tries with 20 ms pauses, about two seconds of waiting besides the sends
    // themselves. A missing window, a timeout and a refusal all lead to another try.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (HWND target = FindWindowExW(HWND_MESSAGE, nullptr, window_class, window_name.c_str())) {
        COPYDATASTRUCT data{copy_data_tag, static_cast<DWORD>(payload.size()), const_cast<char*>(payload.data())};
        DWORD_PTR answer = 0;
        if (SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000,
                                &answer) &&
            answer == TRUE) {
          return false;
        }
      }
      Sleep(20);
    }
    return base::fail("the running instance did not answer");
  }
  state_->mutex = Handle(m);
  // Set before the window exists, because a second launch may arrive as soon as it does.
  state_->callback = std::move(on_second_launch);
  register_class();

  // The listener window lives on a thread of its own, so that notices arrive whatever the
  // application's threads are doing.
  auto started = start_message_window(window_class, window_name, state_.get());
  state_->window = started.window;
  state_->listener = std::move(started.thread);
  DWORD create_error = started.error;
  if (!state_->window) {
    // Gives the slot up, so that a process without a listener does not hold it and a later acquire
    // can try again.
    state_->mutex.reset();
    return base::fail(system_error(create_error));
  }
  return true;
}

}  // namespace morvane::platform::win32
