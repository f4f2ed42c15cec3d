// The contract cases against Win32. The target application is this same executable started
// again with --contract-target: a real top-level window with a real EDIT control, in a process
// of its own.

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "contract/host.hpp"
#include "contract/win32/target.hpp"
#include "platform/input.hpp"
#include "platform/win32/platform.hpp"
#include "platform/win32/common.hpp"
#include "platform/win32/registry.hpp"
#include "platform/win32/shell.hpp"
#include "platform/win32/single_instance.hpp"

namespace morvane::contract {
namespace {

namespace w32 = platform::win32;
using namespace std::chrono_literals;

// Polls `done` for up to five seconds: how long a real desktop may take to deliver input.
bool poll(const std::function<bool()>& done) {
  // The steady clock keeps the five seconds true even if the system time is changed while a case
  // runs.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts. `done` runs at least once and may run hundreds of times, so whatever it does
    // must bear repeating.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

HWND hwnd(platform::WindowHandle w) { return w32::to_hwnd(static_cast<std::uint64_t>(w)); }

// Reads a control that belongs to another process. WM_GETTEXT is used because GetWindowTextW does
// not fetch a control's text across processes. Both messages carry a one-second limit, so a hung
// target cannot block the caller's polling. A failed read gives an empty string, the same as an
// empty field.
std::string edit_text(HWND edit) {
  DWORD_PTR len = 0;
  if (!SendMessageTimeoutW(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 1000, &len)) return {};
  // WM_GETTEXTLENGTH leaves out the terminator but the size given to WM_GETTEXT includes it: for
  // "hej", `len` is 3, the buffer 4 and `got` 3.
  std::wstring buf(len + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(edit, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()), SMTO_ABORTIFHUNG, 1000,
                           &got)) {
    return {};
  }
  // Cuts to what was really copied, which drops the terminator and allows for text that changed
  // between the two messages.
  buf.resize(got);
  return w32::from_wide(buf);
}

// Holds the process handles of the targets it started, while callers get a Target with the pid and
// window handles. The pid is the key that leads `close_target` back to the process.
class Win32Host final : public ContractHost {
 public:
  Win32Host() : platform_(w32::make_platform()) {}
  ~Win32Host() override {
    // Targets that were not closed, as when a case stopped early or `open_target` failed after the
    // launch, are ended here so they do not outlive the tests.
    for (auto& [pid, process] : processes_) TerminateProcess(process.get(), 1);
  }

  platform::Platform& platform() override { return platform_; }

  base::Result<Target> open_target(std::string_view title) override {
    auto exe = w32::executable_path();
    if (!exe) return base::fail(exe.error());
    // The order must match what `main` reads in the new process: the executable, the flag as
    // argument 1, the title as argument 2. Quoting keeps a title with spaces in one argument.
    auto words = std::vector<std::wstring>{*w32::to_wide(*exe), std::wstring(target_flag), *w32::to_wide(title)};
    std::wstring line = w32::quote_command_line(words);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // With no application name given, Windows takes the program from the first word of the line.
    // CreateProcessW may write into that line, so it has to be a modifiable buffer.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return base::fail(w32::last_error());
    }
    CloseHandle(pi.hThread);
    // Stored before the waits below, so that a target which fails to show its window is still
    // ended by the destructor. The open handle also keeps Windows from giving the pid to another
    // process.
    processes_.emplace(pi.dwProcessId, w32::Handle(pi.hProcess));

    Target t;
    t.pid = pi.dwProcessId;
    t.title = std::string(title);
    // The name after the last separator: `C:\t\a.exe` gives `a.exe`. Without a separator, npos + 1
    // wraps to 0 and the whole path is kept.
    t.image_name = exe->substr(exe->find_last_of("\\/") + 1);
    // The top-level window is visible to enumeration before its WM_CREATE has made the edit.
    HWND window = nullptr;
    HWND edit = nullptr;
    // The result is not needed: the two handles show afterwards how far the target came, and each
    // has its own error.
    poll([&] {
      window = find_window(t.pid);
      edit = window ? FindWindowExW(window, nullptr, L"Edit", nullptr) : nullptr;
      return edit != nullptr;
    });
    if (!window) return base::fail("the target window did not appear");
    if (!edit) return base::fail("the target has no edit control");
    // The comma expression asks for the foreground and then yields false, so the next round checks
    // whether it worked. Windows may refuse or delay such a request, hence the repeats. Keys sent
    // before this holds would go to another window.
    if (!poll([&] { return GetForegroundWindow() == window || (SetForegroundWindow(window), false); })) {
      return base::fail("the target did not come to the foreground");
    }
    t.window = platform::WindowHandle{w32::from_hwnd(window)};
    t.edit = platform::WindowHandle{w32::from_hwnd(edit)};
    return t;
  }

  // Returns the last text read, even when the wait ran out, so a failing case can show what the
  // field really held.
  std::string wait_for_text(const Target& t, std::string_view expected) override {
    std::string text;
    poll([&] {
      text = edit_text(hwnd(t.edit));
      return text == expected;
    });
    return text;
  }

  bool wait_for_visible(const Target& t, bool visible) override {
    // The BOOL is compared with 0 first, since Windows promises just a nonzero value for true.
    // After a timeout the caller gets the actual state, not the wanted one.
    poll([&] { return (IsWindowVisible(hwnd(t.window)) != 0) == visible; });
    return IsWindowVisible(hwnd(t.window)) != 0;
  }

  // Asks first: WM_CLOSE destroys the window, WM_DESTROY posts the quit message and the target's
  // loop ends. A target still running after five seconds is terminated. An unknown pid, or one
  // already closed, is ignored.
  void close_target(const Target& t) override {
    auto it = processes_.find(t.pid);
    if (it == processes_.end()) return;
    if (t.window != platform::no_window) PostMessageW(hwnd(t.window), WM_CLOSE, 0, 0);
    if (WaitForSingleObject(it->second.get(), 5000) != WAIT_OBJECT_0) TerminateProcess(it->second.get(), 1);
    processes_.erase(it);
  }

  std::optional<platform::Bytes> clipboard_format(std::string_view name) override {
    // Registering a name that is already registered gives back its existing number, so this serves
    // as a lookup by name.
    const UINT format = RegisterClipboardFormatW(w32::to_wide(name)->c_str());
    // One window or process at a time can have the clipboard open, so a refusal is tried again.
    if (!poll([] { return OpenClipboard(nullptr) != 0; })) return std::nullopt;
    std::optional<platform::Bytes> out;
    // The memory belongs to the clipboard, so the bytes are copied out before it is closed.
    // GlobalSize tells the size of the block, which can be larger than what was asked for when it
    // was allocated.
    if (HANDLE data = IsClipboardFormatAvailable(format) ? GetClipboardData(format) : nullptr) {
      const auto* p = static_cast<const std::uint8_t*>(GlobalLock(data));
      if (p) out = platform::Bytes(p, p + GlobalSize(data));
      GlobalUnlock(data);
    }
    CloseClipboard();
    return out;
  }

  void put_clipboard_picture() override {
    // A 1×1 32-bit device-independent bitmap: its header and one pixel.
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = 1;
    header.biHeight = 1;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    // 40 bytes of header and 4 of pixel make 44. A 32-bit row already fills whole DWORDs and needs
    // no padding.
    const std::size_t size = sizeof header + 4;
    if (!poll([] { return OpenClipboard(nullptr) != 0; })) return;
    // Removes the earlier formats, so no text is left beside the picture.
    EmptyClipboard();
    if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size)) {
      auto* p = static_cast<std::uint8_t*>(GlobalLock(mem));
      std::memcpy(p, &header, sizeof header);
      std::memset(p + sizeof header, 0x7f, 4);
      GlobalUnlock(mem);
      // Once SetClipboardData succeeds the system owns the memory and it must not be freed here.
      // After a refusal it is still ours.
      if (!SetClipboardData(CF_DIB, mem)) GlobalFree(mem);
    }
    CloseClipboard();
  }

  // A second instance object in this same process stands in for another launch of the program.
  std::unique_ptr<platform::SingleInstance> other_launch() override {
    return std::make_unique<w32::Win32SingleInstance>();
  }

  // Sends one half of a shortcut, the press or the release, as a single batch of key events.
  // Modifiers go down before the key and come up after it: Ctrl+Shift+K is pressed Ctrl, Shift, K
  // and released K, Shift, Ctrl.
  void user_shortcut(const platform::Shortcut& s, bool up) override {
    std::vector<platform::KeyEvent> events;
    auto key = [&](std::uint16_t vk) {
      const platform::Key k{vk, static_cast<std::uint16_t>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC))};
      events.push_back(up ? platform::KeyEvent::up(k) : platform::KeyEvent::down(k));
    };
    std::vector<std::uint16_t> order;
    if (s.modifiers & platform::shortcut_ctrl) order.push_back(VK_CONTROL);
    if (s.modifiers & platform::shortcut_alt) order.push_back(VK_MENU);
    if (s.modifiers & platform::shortcut_shift) order.push_back(VK_SHIFT);
    if (s.modifiers & platform::shortcut_super) order.push_back(VK_LWIN);
    order.push_back(static_cast<std::uint16_t>(s.key));
    if (up) std::reverse(order.begin(), order.end());
    for (auto vk : order) key(vk);
    (void)platform_.input->send_keys(events);
  }

  bool eventually(const std::function<bool()>& done) override { return poll(done); }

  // An empty string means the capability can be tested; other text is the reason it cannot.
  std::string unsupported(Capability c) const override {
    if (c == Capability::microphone) {
      // scripts/windows-test gives Wine a capture endpoint (a PulseAudio pipe source fed with the
      // test tone) and says so here.
      const char* fed = std::getenv("MORVANE_TEST_MICROPHONE");
      if (!fed || std::string_view(fed) != "1") return "no capture endpoint plays the test tone on this system";
    }
    return {};
  }

 private:
  // Matches both the process and the class, since a process may own other top-level windows. Gives
  // null while the window does not exist yet, which is why `open_target` polls it.
  static HWND find_window(DWORD pid) {
    struct Search {
      DWORD pid;
      HWND found;
    } search{pid, nullptr};
    // EnumWindows takes a plain function pointer, so the lambda captures nothing and reaches
    // `search` through its LPARAM. Stopping early makes EnumWindows itself return FALSE, so
    // success is read from `found` instead.
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          DWORD owner = 0;
          GetWindowThreadProcessId(h, &owner);
          wchar_t cls[64] = {};
          GetClassNameW(h, cls, 64);
          if (owner == s->pid && std::wstring_view(cls) == target_class) {
            s->found = h;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  platform::Platform platform_;
  std::map<DWORD, w32::Handle> processes_;
};

}  // namespace

std::unique_ptr<ContractHost> make_host() { return std::make_unique<Win32Host>(); }

}  // namespace morvane::contract
