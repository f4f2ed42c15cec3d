// probe: what the Wine run of the program does as the user would, from a Windows process of its
// own (input synthesis and window reads only work from inside Wine).
//   probe find-notepad TIMEOUT_MS
//       waits until Notepad's window and its edit control exist.
//   probe dictate HOLD_MS EXPECTED_FILE TIMEOUT_MS
//       brings Notepad to the foreground, holds Right Ctrl for HOLD_MS (sent as VK_RCONTROL, the
//       way Wine passes it on unchanged), releases it, and waits until the edit control's text
//       holds the UTF-8 text of EXPECTED_FILE. Writes the text it read last to standard output
//       (UTF-8); exit code 0 when it was found.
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
#include <thread>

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
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "find-notepad" && argc == 3) return find_command(std::atoi(argv[2]));
  if (command == "resources" && argc == 3) return resources_command(argv[2]);
  if (command == "dictate" && argc == 5) return dictate_command(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: probe find-notepad TIMEOUT_MS | probe dictate HOLD_MS EXPECTED_FILE TIMEOUT_MS | probe resources EXE\n");
  return 2;
}
