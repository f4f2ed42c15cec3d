// UI Automation through its COM client. Wine 8 registers no CUIAutomation class, so there only
// the failure path can run: starting fails with the system's text, the thread is left out of
// COM again, and opening a record window reports "UI Automation init: …". Where the client
// exists (Windows), the element of a window of ours is read for real.

#include <windows.h>

#include <objbase.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ehr/walk.hpp"
#include "platform/win32/automation.hpp"
#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {
namespace {

constexpr std::string_view missing_client = "UI Automation does not answer here (Wine 8 registers no CUIAutomation class)";

// A visible top-level window of this thread with a title, destroyed with the guard.
struct TitledWindow {
  HWND window = nullptr;
  explicit TitledWindow(const wchar_t* title) {
    window = CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 100, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~TitledWindow() {
    if (window) DestroyWindow(window);
  }
  WindowHandle handle() const { return WindowHandle{from_hwnd(window)}; }
};

TEST(Win32Automation, AMissingClientIsAClearErrorAndTheRecordWindowSaysSo) {
  Win32Automation automation;
  // A thread of its own, so that what the failed start leaves of COM is seen on a clean thread.
  std::string error;
  HRESULT after = E_FAIL;
  bool started = false;
  std::thread([&] {
    auto client = automation.start();
    started = client.has_value();
    if (!client) error = client.error().message();
    // Left in the multithreaded apartment, the thread could not now choose a single-threaded one.
    after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(after)) CoUninitialize();
  }).join();
  if (started) GTEST_SKIP() << "UI Automation answers here: its failure path cannot be reached";

  EXPECT_EQ(error, "creating the UI Automation client: Class not registered. (0x80040154)");
  EXPECT_EQ(after, S_OK) << "the failed start left the thread in COM";

  // A second start fails the same way rather than finding something half made.
  auto again = automation.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), error);

  TitledWindow window(L"Journal");
  ASSERT_NE(window.window, nullptr);
  auto tree = ehr::open_record_window(automation, window.handle());
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message(), "UI Automation init: " + error);
}

TEST(Win32Automation, TheElementOfAWindowReadsItsProperties) {
  Win32Automation automation;
  auto client = automation.start();
  if (!client) GTEST_SKIP() << missing_client << ": " << client.error().message()
                            << "; the client's behaviour is checked on the simulated desktop";

  TitledWindow window(L"Journal – anteckning ✓");
  ASSERT_NE(window.window, nullptr);
  auto element = (*client)->element_from_handle(window.handle());
  ASSERT_TRUE(element) << element.error().message();
  ASSERT_TRUE(*element);
  const AutomationElement& e = **element;
  EXPECT_EQ(e.name().value(), "Journal – anteckning ✓");
  EXPECT_EQ(e.control_type().value(), control_type::window);
  EXPECT_EQ(e.process_id().value(), GetCurrentProcessId());
  EXPECT_FALSE(e.runtime_id().value().empty());
  EXPECT_TRUE((*client)->compare_elements(e, e).value());

  // Used from another thread, every call fails instead of crossing apartments.
  std::string elsewhere;
  std::thread([&] {
    auto name = e.name();
    if (!name) elsewhere = name.error().message();
  }).join();
  EXPECT_NE(elsewhere.find("(0x8001010E)"), std::string::npos) << elsewhere;
}

}  // namespace
}  // namespace morvane::platform::win32
