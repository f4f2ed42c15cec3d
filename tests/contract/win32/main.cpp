// The Windows test executable: the contract cases, or (with --contract-target) their target.

#include <windows.h>
#include <shellapi.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contract/win32/target.hpp"

namespace morvane::contract {

namespace {

// A global because the window procedure has no object to keep it in; the process makes a single
// target window. Null until WM_CREATE has run.
HWND edit_control = nullptr;

LRESULT CALLBACK target_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      edit_control = CreateWindowExW(0, L"Edit", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 400,
                                     30, hwnd, nullptr, GetModuleHandleW(nullptr), nullptr);
      // WM_CREATE is handled inside CreateWindowExW, so -1 makes that call return null and
      // `run_target` end with 3.
      return edit_control ? 0 : -1;
    case WM_ACTIVATE:
    case WM_SETFOCUS:
      // Passes the keyboard on to the edit whenever the window is activated or focused; otherwise
      // typed keys would reach the frame and be lost.
      if (edit_control) SetFocus(edit_control);
      break;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// Returns 2 when the class cannot be registered, 3 when the window cannot be made, and 0 after a
// normal close.
int run_target(std::wstring_view title) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &target_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = target_class.data();
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  if (!RegisterClassExW(&wc)) return 2;
  // A string_view need not end in a null character, which CreateWindowExW requires.
  const std::wstring caption(title);
  HWND w = CreateWindowExW(0, target_class.data(), caption.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 500,
                           200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!w) return 3;
  SetForegroundWindow(w);
  SetFocus(edit_control);
  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 for an error, so a plain truth test would loop on
  // errors.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Makes WM_CHAR out of key presses; without it the edit would receive keys but no text.
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

}  // namespace morvane::contract

int main(int argc, char** argv) {
  int wargc = 0;
  // The wide command line is used instead of `argv`, whose narrow encoding could lose letters of
  // the title. The target branch comes before any test setup, so the child does not run the cases
  // itself.
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  if (wargv && wargc >= 3 && morvane::contract::target_flag == wargv[1]) {
    const int rc = morvane::contract::run_target(wargv[2]);
    LocalFree(wargv);
    return rc;
  }
  if (wargv) LocalFree(wargv);
  // Positions and sizes in the cases are physical pixels, as the program's own manifest asks for.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
