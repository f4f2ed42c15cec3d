// The framework's windows as native windows: the styles each definition asks for read back from
// the system, showing, hiding, position and size in the monitor's physical pixels, and what the
// user's close and a destroy report.

#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "contract/host.hpp"
#include "platform/win32/common.hpp"
#include "platform/win32/window_host.hpp"
#include "platform/win32/windows.hpp"

namespace morvane::platform::win32 {
namespace {

using framework::WindowEventKind;

// The overlay as the program defines it: a small bar that never takes the focus.
framework::WindowDefinition overlay() {
  framework::WindowDefinition w;
  w.label = "overlay";
  w.url = "index.html";
  w.title = "Morvane Overlay";
  // Sizes and positions in a definition are logical pixels. At a scale of 1.5 this bar measures
  // 540 by 96 physical pixels.
  w.width = 360;
  w.height = 64;
  w.visible = false;
  w.focus = false;
  w.focusable = false;
  w.transparent = true;
  w.decorations = false;
  w.shadow = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = false;
  return w;
}

LONG_PTR ex_style(HWND h) { return GetWindowLongPtrW(h, GWL_EXSTYLE); }

// The scale the system's display runs at: scripts/windows-test sets 150 % for the X11 prefix.
double display_scale() {
  // Without the variable the scale is 1. It must hold a plain number such as 1.5, since strtod
  // gives 0 for text it cannot read and the expected sizes would become 0 too.
  const char* scale = std::getenv("MORVANE_TEST_SCALE");
  return scale ? std::strtod(scale, nullptr) : 1.0;
}
// Converts logical to physical pixels, rounding halves away from zero: at 1.5, 360 gives 540 and
// 33 gives 50. Expected sizes in the cases go through here so that they hold at either scale.
long px(double logical) { return std::lround(logical * display_scale()); }
LONG_PTR style(HWND h) { return GetWindowLongPtrW(h, GWL_STYLE); }

class Win32WindowHostCases : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = contract::make_host();
    // The handler and saw() share `events_` under `mu_`, so an event may be reported from another
    // thread than the one running the case.
    windows_.attach({[this](framework::WindowEvent ev) {
                       std::lock_guard lock(mu_);
                       events_.push_back(std::move(ev));
                     },
                     {},
                     {}});
  }
  // Searches the whole history since SetUp and removes nothing, so an event seen once is seen from
  // then on. A check that something has not happened must therefore come before the step that
  // causes it.
  bool saw(std::string_view label, WindowEventKind kind) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_)
      if (e.label == label && e.kind == kind) return true;
    return false;
  }

  std::unique_ptr<contract::ContractHost> host_;
  Win32WindowHost windows_;
  std::mutex mu_;
  std::vector<framework::WindowEvent> events_;
};

TEST_F(Win32WindowHostCases, TheOverlayIsAClickThroughBarThatNeverTakesTheFocus) {
  ASSERT_TRUE(windows_.create_window(overlay()));
  HWND h = windows_.native_window("overlay");
  ASSERT_NE(h, nullptr);
  // The mask keeps only the bits under test, so other bits that the system sets itself do not
  // matter.
  EXPECT_EQ(ex_style(h) & (WS_EX_NOACTIVATE | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED),
            WS_EX_NOACTIVATE | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED);
  // A new overlay still takes the pointer: WS_EX_TRANSPARENT appears only after
  // set_ignore_cursor_events.
  EXPECT_EQ(ex_style(h) & (WS_EX_APPWINDOW | WS_EX_TRANSPARENT), 0);
  EXPECT_TRUE(style(h) & WS_POPUP);
  EXPECT_EQ(style(h) & (WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_BORDER), 0);
  // The drop shadow is a style of the window class and not of the window, so it is read from the
  // class.
  EXPECT_EQ(GetClassLongPtrW(h, GCL_STYLE) & CS_DROPSHADOW, 0u);
  EXPECT_FALSE(IsWindowVisible(h));
  EXPECT_EQ(windows_.is_visible("overlay").value(), false);
  wchar_t title[64] = {};
  GetWindowTextW(h, title, 64);
  EXPECT_EQ(from_wide(title), "Morvane Overlay");
  // Its page is recorded though no page can show on this build.
  EXPECT_EQ(windows_.webview_labels("overlay"), std::vector<std::string>{"overlay"});
  EXPECT_EQ(windows_.url("overlay").value(), "index.html");

  // Click-through, and back: the window stays layered, as its transparency needs.
  ASSERT_TRUE(windows_.set_ignore_cursor_events("overlay", true));
  EXPECT_EQ(ex_style(h) & (WS_EX_TRANSPARENT | WS_EX_LAYERED), WS_EX_TRANSPARENT | WS_EX_LAYERED);
  ASSERT_TRUE(windows_.set_ignore_cursor_events("overlay", false));
  EXPECT_EQ(ex_style(h) & (WS_EX_TRANSPARENT | WS_EX_LAYERED), WS_EX_LAYERED);
  ASSERT_TRUE(windows_.set_ignore_cursor_events("overlay", true));

  // Placed as the program places it: centred, 120 logical pixels above the monitor's bottom.
  auto monitor = windows_.current_monitor("overlay");
  ASSERT_TRUE(monitor) << monitor.error().full();
  const double s = display_scale();
  EXPECT_DOUBLE_EQ(monitor->scale_factor, s);
  EXPECT_GT(monitor->width, px(360));
  bool listed = false;
  // The host's monitor has to match one from the separate monitor list in position, size and
  // scale, which ties the two sources together.
  for (const auto& m : Win32Windows().monitors())
    listed = listed || (m.area == Rect{monitor->x, monitor->y, monitor->width, monitor->height} && m.scale == s);
  EXPECT_TRUE(listed) << "the overlay's monitor is not among the system's monitors";
  // The monitor is in physical pixels and set_position takes logical ones, hence the division. For
  // a monitor at 0,0 of 2880 by 1800 at scale 1.5, that is 1920 by 1200 logical: x is (1920 - 360)
  // / 2 = 780 and y is 1200 - 64 - 120 = 1016, which px() turns into 1170 and 1524.
  const double x = monitor->x / s + (monitor->width / s - 360) * 0.5;
  const double y = monitor->y / s + monitor->height / s - 64 - 120;
  ASSERT_TRUE(windows_.set_position("overlay", {x, y}));
  RECT r{};
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, px(x));
  EXPECT_EQ(r.top, px(y));
  // With no frame the outer rectangle is exactly the size asked for.
  EXPECT_EQ(r.right - r.left, px(360));
  EXPECT_EQ(r.bottom - r.top, px(64));

  // Shown without taking the foreground from the window that has it.
  HWND before = GetForegroundWindow();
  ASSERT_TRUE(windows_.show("overlay"));
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_EQ(windows_.is_visible("overlay").value(), true);
  EXPECT_EQ(GetForegroundWindow(), before);
  EXPECT_NE(GetForegroundWindow(), h);
  // The call succeeds, yet a window defined as not focusable must not come to the foreground.
  ASSERT_TRUE(windows_.set_focus("overlay"));
  EXPECT_NE(GetForegroundWindow(), h);
  ASSERT_TRUE(windows_.set_size("overlay", {400, 80}));
  // A client rectangle starts at 0,0, so its right and bottom are the width and height.
  GetClientRect(h, &r);
  EXPECT_EQ(r.right, px(400));
  EXPECT_EQ(r.bottom, px(80));
  ASSERT_TRUE(windows_.hide("overlay"));
  EXPECT_FALSE(IsWindowVisible(h));
  EXPECT_EQ(windows_.is_visible("overlay").value(), false);
}

TEST_F(Win32WindowHostCases, ADecoratedWindowReportsCloseAndDestroy) {
  // Has to exist before the first window is created, or the message counted further down could be
  // missed.
  log::Capture logs;
  framework::WindowDefinition def;
  def.label = "main";
  def.title = "Morvane – huvudfönster";
  def.width = 500;
  def.height = 300;
  def.x = 40;
  def.y = 50;
  ASSERT_TRUE(windows_.create_window(def));
  HWND h = windows_.native_window("main");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(style(h) & (WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX),
            WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
  EXPECT_EQ(ex_style(h) & (WS_EX_NOACTIVATE | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED), 0);
  EXPECT_TRUE(IsWindowVisible(h));
  RECT r{};
  // The size asked for is that of the client area, while the position is that of the outer frame.
  // The two are therefore read from different rectangles.
  GetClientRect(h, &r);
  EXPECT_EQ(r.right, px(500));
  EXPECT_EQ(r.bottom, px(300));
  GetWindowRect(h, &r);
  EXPECT_EQ(r.left, px(40));
  EXPECT_EQ(r.top, px(50));
  EXPECT_TRUE(host_->eventually([&] { return saw("main", WindowEventKind::focused); }));

  ASSERT_TRUE(windows_.create_window(overlay()));
  EXPECT_EQ(windows_.window_labels(), (std::vector<std::string>{"main", "overlay"}));
  // A label identifies one window, so a second definition with the same label is refused and the
  // first window stays.
  auto twice = windows_.create_window(def);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "a window with the label `main` already exists");
  framework::WebViewDefinition view;
  view.label = "app";
  view.url = "https://app.example.test/";
  ASSERT_TRUE(windows_.add_webview("main", view));
  EXPECT_EQ(windows_.window_of("app"), "main");
  ASSERT_TRUE(windows_.navigate("app", "https://app.example.test/notes"));
  EXPECT_EQ(windows_.url("app").value(), "https://app.example.test/notes");
  EXPECT_FALSE(windows_.add_webview("main", view));
  EXPECT_FALSE(windows_.add_webview("saknas", {}));
  // Said once for the host, not once a view.
  std::size_t said = 0;
  // Two windows and an added view have been opened by now, and the message must still appear once.
  for (const auto& text : logs.texts())
    said += text.starts_with("this build has no WebView2: windows open without their pages") ? 1 : 0;
  EXPECT_EQ(said, 1u);

  // The user's close asks; the window stays until the program closes it.
  PostMessageW(h, WM_CLOSE, 0, 0);
  ASSERT_TRUE(host_->eventually([&] { return saw("main", WindowEventKind::close_requested); }));
  EXPECT_TRUE(IsWindow(h));
  EXPECT_FALSE(saw("main", WindowEventKind::destroyed));
  ASSERT_TRUE(windows_.close_window("main"));
  // No wait here: the native window must be gone and the destroyed event recorded by the time
  // close_window returns.
  EXPECT_FALSE(IsWindow(h));
  EXPECT_TRUE(saw("main", WindowEventKind::destroyed));
  EXPECT_EQ(windows_.window_labels(), std::vector<std::string>{"overlay"});
  // A view goes with its window, so its label no longer leads anywhere.
  EXPECT_EQ(windows_.window_of("app"), std::nullopt);
  for (auto st : {windows_.show("main"), windows_.close_window("main"), windows_.set_position("main", {1, 1})}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "window not found: main");
  }
}


TEST_F(Win32WindowHostCases, IgnoringTheCursorLetsThePointerReachTheWindowBelow) {
  framework::WindowDefinition below;
  below.label = "below";
  below.x = 100;
  below.y = 100;
  below.width = 400;
  below.height = 300;
  framework::WindowDefinition bar = overlay();
  bar.transparent = false;  // painted: hit by the pointer wherever it shows
  bar.visible = true;
  // The bar covers 150 to 350 by 150 to 250 and the window below 100 to 500 by 100 to 400, all
  // logical. The probe at 250,200 is the middle of the bar and lies inside both.
  bar.x = 150;
  bar.y = 150;
  bar.width = 200;
  bar.height = 100;
  ASSERT_TRUE(windows_.create_window(below));
  ASSERT_TRUE(windows_.create_window(bar));
  HWND under = windows_.native_window("below");
  HWND over = windows_.native_window("overlay");
  const POINT inside{px(250), px(200)};
  // WindowFromPoint may find a child window, so the hit is taken up to its top-level window before
  // it is compared.
  auto hit = [&] { return GetAncestor(WindowFromPoint(inside), GA_ROOT); };
  EXPECT_EQ(hit(), over);
  ASSERT_TRUE(windows_.set_ignore_cursor_events("overlay", true));
  EXPECT_EQ(ex_style(over) & (WS_EX_TRANSPARENT | WS_EX_LAYERED), WS_EX_TRANSPARENT | WS_EX_LAYERED);
  EXPECT_EQ(hit(), under);
  ASSERT_TRUE(windows_.set_ignore_cursor_events("overlay", false));
  // This bar is not transparent, so the layered style came only with click-through and must leave
  // with it. The transparent overlay keeps it.
  EXPECT_EQ(ex_style(over) & (WS_EX_TRANSPARENT | WS_EX_LAYERED), 0);
  EXPECT_EQ(hit(), over);
}

}  // namespace
}  // namespace morvane::platform::win32
