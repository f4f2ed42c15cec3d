// probe: what the Wine run of the program does as the user would, from a Windows process of its
// own (input synthesis and window reads only work from inside Wine).
//   probe find-notepad TIMEOUT_MS
//       waits until Notepad's window and its edit control exist.
//   probe dictate HOLD_MS EXPECTED_FILE TIMEOUT_MS
//       brings Notepad to the foreground, holds Right Ctrl for HOLD_MS (sent as VK_RCONTROL, the
//       way Wine passes it on unchanged), releases it, and waits until the edit control's text
//       holds the UTF-8 text of EXPECTED_FILE. Writes the text it read last to standard output
//       (UTF-8); exit code 0 when it was found.
//   probe tray-last TIMEOUT_MS
//       waits for a tray icon (Wine's X11 driver shows each as a __winex11_tray_icon window),
//       right-clicks it and chooses the last item of the menu that opens, with the keyboard (Up
//       from no selection wraps to the last item, then Return): Wine keeps a menu's items in
//       its own process, so they cannot be read or located from here.
//   probe visible TITLE TIMEOUT_MS
//       waits until a visible top-level window with the title TITLE exists; exit code 1 when
//       none is shown within TIMEOUT_MS (0: look once).
//   probe resources EXE
//       writes the file version of EXE's version resource and the number of icons it holds
//       ("version 0.3.2.0 icons 1").
// Exit code 2 for bad arguments, 1 for anything that did not happen in time.

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

struct Notepad {
  HWND top = nullptr;
  HWND edit = nullptr;
};

Notepad find_notepad(std::chrono::milliseconds timeout) {
  const auto end = clock_type::now() + timeout;
  for (;;) {
    Notepad n;
    n.top = FindWindowW(L"Notepad", nullptr);
    if (n.top) n.edit = FindWindowExW(n.top, nullptr, L"Edit", nullptr);
    if (n.edit || clock_type::now() >= end) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::wstring edit_text(HWND edit) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(edit, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 2000,
                           &copied)) {
    return {};
  }
  text.resize(copied);
  return text;
}

bool send_right_ctrl(bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = VK_RCONTROL;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(VK_RCONTROL, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = KEYEVENTF_EXTENDEDKEY | (down ? 0 : KEYEVENTF_KEYUP);
  return SendInput(1, &in, sizeof in) == 1;
}

int find_command(int timeout_ms) {
  auto n = find_notepad(std::chrono::milliseconds(timeout_ms));
  if (!n.edit) {
    std::fprintf(stderr, "probe: no Notepad window with an edit control\n");
    return 1;
  }
  return 0;
}

int dictate_command(int hold_ms, const char* expected_file, int timeout_ms) {
  std::ifstream in(expected_file, std::ios::binary);
  const std::string expected_utf8((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::wstring expected = widen(expected_utf8);
  if (expected.empty()) {
    std::fprintf(stderr, "probe: %s holds no UTF-8 text\n", expected_file);
    return 2;
  }
  auto n = find_notepad(std::chrono::milliseconds(timeout_ms));
  if (!n.edit) {
    std::fprintf(stderr, "probe: no Notepad window with an edit control\n");
    return 1;
  }
  // The text goes to whatever has the focus: Notepad must have it before the key goes down.
  const auto focus_end = clock_type::now() + std::chrono::seconds(5);
  while (GetForegroundWindow() != n.top && clock_type::now() < focus_end) {
    SetForegroundWindow(n.top);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (GetForegroundWindow() != n.top) {
    std::fprintf(stderr, "probe: Notepad did not come to the foreground\n");
    return 1;
  }
  if (!send_right_ctrl(true)) {
    std::fprintf(stderr, "probe: SendInput failed (%lu)\n", GetLastError());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  if (!send_right_ctrl(false)) {
    std::fprintf(stderr, "probe: SendInput failed (%lu)\n", GetLastError());
    return 1;
  }
  const auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  std::wstring text;
  for (;;) {
    text = edit_text(n.edit);
    if (text.find(expected) != std::wstring::npos || clock_type::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string out = narrow(text);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (text.find(expected) == std::wstring::npos) {
    std::fprintf(stderr, "probe: the dictated text did not arrive in Notepad\n");
    return 1;
  }
  return 0;
}

// Every visible window of a class, top-level windows and their descendants.
std::vector<HWND> windows_of_class(const wchar_t* cls) {
  struct Search {
    const wchar_t* cls;
    std::vector<HWND> found;
  } search{cls, {}};
  static const auto collect = [](HWND h, LPARAM p) -> BOOL {
    auto* s = reinterpret_cast<Search*>(p);
    wchar_t name[128] = {};
    GetClassNameW(h, name, 128);
    if (std::wstring_view(name) == s->cls && IsWindowVisible(h)) s->found.push_back(h);
    return TRUE;
  };
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        collect(h, p);
        EnumChildWindows(h, collect, p);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void click_at(POINT at, bool right) {
  SetCursorPos(at.x, at.y);
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
  SendInput(2, in, sizeof in[0]);
}

POINT centre(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

template <class F>
auto wait_for(std::chrono::milliseconds timeout, F probe) -> decltype(probe()) {
  const auto end = clock_type::now() + timeout;
  for (;;) {
    auto found = probe();
    if (found || clock_type::now() >= end) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void key(WORD vk) {
  INPUT in[2] = {};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = vk;
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, in, sizeof in[0]);
}

int tray_last_command(int timeout_ms) {
  const std::chrono::milliseconds timeout(timeout_ms);
  HWND icon = wait_for(timeout, [] {
    auto icons = windows_of_class(L"__winex11_tray_icon");
    return icons.empty() ? HWND{} : icons.front();
  });
  if (!icon) {
    std::fprintf(stderr, "probe: no tray icon is shown\n");
    return 1;
  }
  // A click that comes while the program is still busy elsewhere can go unseen on a loaded
  // machine; a person clicks again, and so does the probe, until the menu is there.
  const auto menu_shown = [] {
    auto menus = windows_of_class(L"#32768");
    return menus.empty() ? HWND{} : menus.front();
  };
  HWND menu_window{};
  for (auto end = std::chrono::steady_clock::now() + timeout; !menu_window && std::chrono::steady_clock::now() < end;) {
    RECT r{};
    GetWindowRect(icon, &r);
    click_at(centre(r), true);
    menu_window = wait_for(std::chrono::milliseconds(2000), menu_shown);
  }
  if (!menu_window) {
    std::fprintf(stderr, "probe: the tray icon opened no menu\n");
    return 1;
  }
  key(VK_UP);
  key(VK_RETURN);
  const bool closed = wait_for(timeout, [menu_window] { return !IsWindow(menu_window) || !IsWindowVisible(menu_window); });
  if (!closed) {
    std::fprintf(stderr, "probe: the tray menu did not take the choice\n");
    return 1;
  }
  std::printf("the tray icon's menu opened on a right click and its last item was chosen\n");
  return 0;
}

int visible_command(const char* title_utf8, int timeout_ms) {
  const std::wstring title = widen(title_utf8);
  HWND shown = wait_for(std::chrono::milliseconds(timeout_ms), [&title] {
    HWND h = FindWindowW(nullptr, title.c_str());
    return h && IsWindowVisible(h) ? h : HWND{};
  });
  std::printf("%s\n", shown ? "visible" : "not visible");
  return shown ? 0 : 1;
}

int resources_command(const char* exe_utf8) {
  const std::wstring exe = widen(exe_utf8);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  if (size == 0) {
    std::fprintf(stderr, "probe: %s has no version resource (%lu)\n", exe_utf8, GetLastError());
    return 1;
  }
  std::string data(size, '\0');
  VS_FIXEDFILEINFO* info = nullptr;
  UINT info_size = 0;
  if (!GetFileVersionInfoW(exe.c_str(), 0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &info_size) || info_size < sizeof *info) {
    std::fprintf(stderr, "probe: the version resource of %s cannot be read\n", exe_utf8);
    return 1;
  }
  const UINT icons = ExtractIconExW(exe.c_str(), -1, nullptr, nullptr, 0);
  std::printf("version %u.%u.%u.%u icons %u\n", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
              HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS), icons);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Window rectangles and the cursor in the same (physical) pixels, whatever the display's scale.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "find-notepad" && argc == 3) return find_command(std::atoi(argv[2]));
  if (command == "tray-last" && argc == 3) return tray_last_command(std::atoi(argv[2]));
  if (command == "visible" && argc == 4) return visible_command(argv[2], std::atoi(argv[3]));
  if (command == "resources" && argc == 3) return resources_command(argv[2]);
  if (command == "dictate" && argc == 5) return dictate_command(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: probe find-notepad TIMEOUT_MS | probe dictate HOLD_MS EXPECTED_FILE TIMEOUT_MS | probe tray-last TIMEOUT_MS | probe visible TITLE TIMEOUT_MS | probe resources EXE\n");
  return 2;
}
