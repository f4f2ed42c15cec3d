// The notification area through Shell_NotifyIconW, driven as a user would: real clicks on the
// icon the shell shows, the popup menu read and chosen from on screen. Wine's null driver has no
// notification area, so scripts/windows-test runs these cases again under Wine's X11 driver on a
// private X server and says so with MORVANE_TEST_TRAY=1.

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract/host.hpp"
#include "platform/win32/common.hpp"
#include "platform/win32/tray_host.hpp"

namespace morvane::platform::win32 {
namespace {

using framework::TrayEventKind;

constexpr std::wstring_view icon_class = L"__winex11_tray_icon";
constexpr std::wstring_view menu_class = L"#32768";

bool tray_available() {
  const char* on = std::getenv("MORVANE_TEST_TRAY");
  return on && std::string_view(on) == "1";
}

std::wstring class_of(HWND h) {
  wchar_t cls[128] = {};
  GetClassNameW(h, cls, 128);
  return cls;
}

// Every visible window of the desktop (top-level windows and their descendants) of a class.
struct ClassSearch {
  std::wstring_view cls;
  std::set<HWND> found;
};

BOOL CALLBACK collect(HWND h, LPARAM p) {
  auto* s = reinterpret_cast<ClassSearch*>(p);
  if (class_of(h) == s->cls && IsWindowVisible(h)) s->found.insert(h);
  return TRUE;
}

std::set<HWND> windows_of_class(std::wstring_view cls) {
  ClassSearch search{cls, {}};
  EnumWindows(
      [](HWND h, LPARAM p) -> BOOL {
        collect(h, p);
        EnumChildWindows(h, &collect, p);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void mouse(DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  SendInput(1, &in, sizeof in);
}

void click_at(POINT at, bool right = false, int times = 1) {
  SetCursorPos(at.x, at.y);
  for (int i = 0; i < times; ++i) {
    mouse(right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN);
    mouse(right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP);
  }
}

POINT centre(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

POINT centre_of(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return centre(r);
}

class Win32Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tray_available()) GTEST_SKIP() << "no notification area: Wine's null driver refuses tray icons (these cases run under its X11 driver)";
    host_ = contract::make_host();
    tray_.attach([this](framework::TrayEvent ev) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
    });
  }

  bool eventually(const std::function<bool()>& done) { return host_->eventually(done); }

  std::vector<framework::TrayEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t event_count() { return events().size(); }

  // Creates the icon and returns the window the shell shows it in.
  HWND create_shown(const framework::TrayDefinition& def) {
    const auto before = windows_of_class(icon_class);
    EXPECT_TRUE(tray_.create(def));
    HWND shown = nullptr;
    eventually([&] {
      for (HWND h : windows_of_class(icon_class))
        if (!before.contains(h)) shown = h;
      return shown != nullptr;
    });
    return shown;
  }

  // The open popup menu's window, or null when none opens.
  HWND open_menu() {
    HWND menu = nullptr;
    eventually([&] {
      auto menus = windows_of_class(menu_class);
      menu = menus.empty() ? nullptr : *menus.begin();
      return menu != nullptr;
    });
    return menu;
  }

  static std::vector<std::string> menu_texts(HWND menu_window) {
    std::vector<std::string> out;
    auto menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
    const int n = menu ? GetMenuItemCount(menu) : 0;
    for (int i = 0; i < n; ++i) {
      wchar_t text[256] = {};
      GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
      out.push_back(from_wide(text));
    }
    return out;
  }

  static void choose(HWND menu_window, int index) {
    auto menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
    RECT r{};
    ASSERT_TRUE(GetMenuItemRect(nullptr, menu, static_cast<UINT>(index), &r));
    click_at(centre(r));
  }

  std::unique_ptr<contract::ContractHost> host_;
  Win32TrayHost tray_;
  std::mutex mu_;
  std::vector<framework::TrayEvent> events_;
};

framework::Image red_square() {
  framework::Image image;
  image.width = image.height = 16;
  for (int i = 0; i < 16 * 16; ++i) image.rgba.insert(image.rgba.end(), {0xd0, 0x20, 0x20, 0xff});
  return image;
}

// Started at login the program can come before the taskbar: a refused icon is kept and offered
// again when the shell announces itself. Wine's null driver is such a desktop for good.
TEST(Win32TrayBeforeTheTaskbar, ARefusedIconIsKeptForTheShellsStart) {
  if (tray_available()) GTEST_SKIP() << "this desktop has a notification area: no icon is refused";
  Win32TrayHost tray;
  ASSERT_NE(tray.callback_window(), nullptr);
  framework::TrayDefinition def{"main", "Morvane", red_square(), {framework::MenuItem("quit", "Avsluta")}, true};
  ASSERT_TRUE(tray.create(def));
  EXPECT_NE(tray.icon_uid("main"), 0u);
  // The shell "starts" but still has no area: the icon stays waiting, nothing breaks.
  SendMessageW(tray.callback_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_NE(tray.icon_uid("main"), 0u);
  auto twice = tray.create(def);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "a tray icon with the id `main` already exists");
  EXPECT_TRUE(tray.remove("main"));
  EXPECT_EQ(tray.icon_uid("main"), 0u);
}

TEST_F(Win32Tray, ClicksOpenTheMenuWithTheItemsCurrentTexts) {
  framework::MenuItem open("open", "Öppna Morvane");
  framework::MenuItem pause("pause", "Pausa diktering");
  framework::TrayDefinition def{"main", "Morvane", red_square(), {open, pause}, true};
  HWND icon = create_shown(def);
  ASSERT_NE(icon, nullptr) << "the icon did not appear in the notification area";

  // A left click is a click and opens the menu; choosing an item reports its id.
  click_at(centre_of(icon));
  HWND menu = open_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu_texts(menu), (std::vector<std::string>{"Öppna Morvane", "Pausa diktering"}));
  choose(menu, 1);
  ASSERT_TRUE(eventually([&] { return event_count() == 2; }));
  auto got = events();
  EXPECT_EQ(got[0].tray_id, "main");
  EXPECT_EQ(got[0].kind, TrayEventKind::click);
  EXPECT_EQ(got[1].kind, TrayEventKind::menu);
  EXPECT_EQ(got[1].item_id, "pause");
  EXPECT_TRUE(eventually([&] { return windows_of_class(menu_class).empty(); }));

  // A changed text shows the next time the menu opens; a right click opens it without a click.
  pause.set_text("Återuppta diktering");
  click_at(centre_of(icon), true);
  menu = open_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu_texts(menu), (std::vector<std::string>{"Öppna Morvane", "Återuppta diktering"}));
  choose(menu, 0);
  ASSERT_TRUE(eventually([&] { return event_count() == 3; }));
  EXPECT_EQ(events()[2].kind, TrayEventKind::menu);
  EXPECT_EQ(events()[2].item_id, "open");

  ASSERT_TRUE(tray_.remove("main"));
  EXPECT_TRUE(eventually([&] { return !IsWindow(icon) || !IsWindowVisible(icon); }));
  auto again = tray_.remove("main");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tray icon not found: main");
}

TEST_F(Win32Tray, DoubleClickWithoutMenuAndRefusals) {
  framework::TrayDefinition def{"quiet", "Morvane ✓", red_square(), {framework::MenuItem("quit", "Avsluta")}, false};
  HWND icon = create_shown(def);
  ASSERT_NE(icon, nullptr);

  click_at(centre_of(icon), false, 2);
  ASSERT_TRUE(eventually([&] { return event_count() >= 2; }));
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, TrayEventKind::click);
  EXPECT_EQ(got[1].kind, TrayEventKind::double_click);
  EXPECT_EQ(got[1].tray_id, "quiet");
  EXPECT_TRUE(windows_of_class(menu_class).empty()) << "a left click opened the menu of an icon that said not to";

  auto twice = tray_.create(def);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "a tray icon with the id `quiet` already exists");
  framework::TrayDefinition nameless = def;
  nameless.id.clear();
  EXPECT_FALSE(tray_.create(nameless));
  framework::TrayDefinition broken = def;
  broken.id = "broken";
  broken.icon.rgba.pop_back();
  EXPECT_FALSE(tray_.create(broken));
  EXPECT_EQ(tray_.icon_uid("broken"), 0u);

  // The shell starting again (Explorer after a crash) has lost the icon: it is added anew.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray_.callback_window();
  nid.uID = tray_.icon_uid("quiet");
  ASSERT_NE(nid.uID, 0u);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
  ASSERT_TRUE(eventually([&] { return windows_of_class(icon_class).empty(); }));
  SendMessageW(tray_.callback_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(eventually([&] { return windows_of_class(icon_class).size() == 1; }));

  // A host that goes away takes its icons with it.
  {
    Win32TrayHost other;
    framework::TrayDefinition second{"second", "Andra", {}, {}, true};
    const auto before = windows_of_class(icon_class);
    ASSERT_TRUE(other.create(second));
    ASSERT_TRUE(eventually([&] { return windows_of_class(icon_class).size() == before.size() + 1; }));
  }
  EXPECT_TRUE(eventually([&] { return windows_of_class(icon_class).size() == 1; }));
}

}  // namespace
}  // namespace morvane::platform::win32
