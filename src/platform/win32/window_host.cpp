/*
 * Keeps the application's windows as labelled records and carries out their native work on one UI
 * thread. Callers on other threads look a window up by label and pass a function to State::run,
 * which sends it to a hidden control window and waits. Messages travel the other way: window_proc
 * hands them to State::on_message, which turns them into events for the attached sink. One mutex
 * guards the sink and the records of windows and web views; it must be free when work is sent to
 * the UI thread or the sink is called, because both may need it again.
 */
#include "platform/win32/window_host.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "platform/win32/common.hpp"
#include "platform/win32/icon.hpp"
#include "platform/win32/windows.hpp"

namespace morvane::platform::win32 {

namespace {

// The log target under which the messages of this host appear.
constexpr std::string_view target = "morvane_deradez_desktop::shell";
constexpr const wchar_t* control_class = L"MorvaneWindowHostControl";
constexpr const wchar_t* window_class = L"MorvaneWindow";
constexpr const wchar_t* shadow_window_class = L"MorvaneWindowShadow";
// A request to run a function on the UI thread: lParam is a std::function<void()>*.
constexpr UINT run_message = WM_APP + 1;
// What a transparent window paints where it has no content: the layered window's colour key.
constexpr COLORREF transparent_key = RGB(255, 0, 255);

using framework::WindowDefinition;
using framework::WindowEventKind;

// A borderless or fullscreen window becomes a bare popup, so the resizable, minimizable and
// maximizable settings have no effect on its style. WS_CLIPCHILDREN keeps the parent from painting
// over child windows.
DWORD style_of(const WindowDefinition& def) {
  if (!def.decorations || def.fullscreen) return WS_POPUP | WS_CLIPCHILDREN;
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  if (def.resizable) style |= WS_THICKFRAME;
  if (def.minimizable) style |= WS_MINIMIZEBOX;
  // A maximize button needs both settings: a window that may not be resized gets none even when it
  // is marked maximizable.
  if (def.maximizable && def.resizable) style |= WS_MAXIMIZEBOX;
  return style;
}

// These bits are also read back later: WM_MOUSEACTIVATE and set_focus recognise an unfocusable
// window by WS_EX_NOACTIVATE, not by its definition.
DWORD ex_style_of(const WindowDefinition& def) {
  DWORD ex = 0;
  if (!def.focusable) ex |= WS_EX_NOACTIVATE;
  if (def.always_on_top) ex |= WS_EX_TOPMOST;
  if (def.skip_taskbar) ex |= WS_EX_TOOLWINDOW;
  if (def.transparent) ex |= WS_EX_LAYERED;
  return ex;
}

// The scale of the monitor a window is on (or nearest to).
double scale_of(HWND h) {
  // A failed lookup or a scale of zero falls back to 1.0, so that sizes never collapse to nothing.
  auto m = Win32Windows().monitor_for_window(WindowHandle{from_hwnd(h)});
  return m && m->scale > 0 ? m->scale : 1.0;
}

double primary_scale() {
  // The primary monitor is the one whose top left corner is the origin of the virtual screen.
  for (const auto& m : Win32Windows().monitors())
    if (m.area.left == 0 && m.area.top == 0 && m.scale > 0) return m.scale;
  return 1.0;
}

// Rounds to the nearest pixel, halves away from zero: 800 at 1.25 gives 1000, and 333 at 1.5 is
// 499.5 and gives 500.
int physical(double logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

// The outer size of a window whose client area is `width` × `height` physical pixels.
SIZE outer_size(DWORD style, DWORD ex, int width, int height) {
  // The call grows the rectangle outwards from the client area, so left and top usually turn
  // negative and the size has to be taken as a difference. FALSE means the window has no menu bar.
  RECT r{0, 0, width, height};
  AdjustWindowRectEx(&r, style, FALSE, ex);
  return {r.right - r.left, r.bottom - r.top};
}

}  // namespace

// What the host shares with its window procedures. Windows keep a raw pointer to it, so it must
// outlive them; the host's destructor destroys them first.
struct Win32WindowHost::State {
  struct Window {
    WindowDefinition def;
    // Null from the moment the label is reserved until creation has succeeded; lookups treat such
    // a window as not found.
    HWND hwnd = nullptr;
    // Read by WM_NCHITTEST, while the matching extended styles are set in
    // set_ignore_cursor_events.
    bool ignore_cursor = false;
    // Labels of the web views in this window, in the order they were added; each is a key in
    // State::views.
    std::vector<std::string> views;
  };
  struct View {
    framework::WebViewDefinition def;
    std::string window;
    std::string url;
  };

  // Null when the window thread could not start, in which case run refuses its work.
  HWND control = nullptr;
  DWORD thread_id = 0;
  // Not recursive: a thread that holds it must not call hwnd_of, find, send or run.
  mutable std::mutex mu;
  framework::HostSink sink;
  Icon icon;
  // Labels in creation order, which the map below cannot give because it sorts by label. Both are
  // changed together.
  std::vector<std::string> order;
  // std::less<> lets a string_view be looked up without building a string first.
  std::map<std::string, Window, std::less<>> windows;
  std::map<std::string, View, std::less<>> views;
  std::once_flag no_pages_logged;

  // Runs `fn` on the UI thread and waits for it (at once when called there).
  base::Status run(const std::function<void()>& fn) {
    if (!control) return base::fail("the window thread could not start");
    // Work requested from the UI thread itself, for example by a sink reacting to an event, runs
    // as a plain call.
    if (GetCurrentThreadId() == thread_id) {
      fn();
    } else {
      // The function travels as a bare pointer. That holds because SendMessageW returns only after
      // the control window has run it, so the function and the locals it captured by reference are
      // still alive.
      SendMessageW(control, run_message, 0, reinterpret_cast<LPARAM>(&fn));
    }
    // Success means only that the function was run. Whatever it found out has to come back through
    // its captures, as create_window does with the handle and error code.
    return {};
  }

  HWND hwnd_of(std::string_view label) const {
    std::lock_guard lock(mu);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.hwnd;
  }

  // Returns copies, so the caller can go on using them without the lock even if the window is
  // removed meanwhile. A handle not yet stored in a record, as during CreateWindowExW, gives
  // nullopt.
  std::optional<std::pair<std::string, WindowDefinition>> find(HWND h) const {
    std::lock_guard lock(mu);
    for (const auto& [label, w] : windows)
      if (w.hwnd == h) return std::pair{label, w.def};
    return std::nullopt;
  }

  void send(framework::WindowEvent ev) {
    std::function<void(framework::WindowEvent)> s;
    {
      std::lock_guard lock(mu);
      // The callback is copied under the lock and called outside it, so it may call back into the
      // host, or attach another sink, without a deadlock.
      s = sink.window_event;
    }
    if (s) s(std::move(ev));
  }

  void report(HWND h, WindowEventKind kind) {
    // A message from a window without a record is dropped silently.
    if (auto found = find(h)) send({found->first, kind});
  }

  void log_no_pages(std::string_view label) {
    std::call_once(no_pages_logged, [&] {
      log::warn(target, "this build has no WebView2: windows open without their pages (first: {})", label);
    });
  }

  // A web view's record (mu held).
  void add_view(std::string_view window_label, const framework::WebViewDefinition& def) {
    views.insert_or_assign(def.label, View{def, std::string(window_label), def.url});
    // The iterator is used unchecked: callers make sure, under the same lock, that the window's
    // record exists.
    windows.find(window_label)->second.views.push_back(def.label);
  }

  // Makes the native window of `def` (UI thread).
  HWND make(const WindowDefinition& def) {
    const DWORD style = style_of(def);
    const DWORD ex = ex_style_of(def);
    // The window is on no monitor yet, so its logical sizes and position are converted with the
    // primary monitor's scale.
    const double scale = primary_scale();
    SIZE size = outer_size(style, ex, physical(def.width, scale), physical(def.height, scale));
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    const bool have_monitor = GetMonitorInfoW(primary, &info) != 0;
    // The first case that applies wins: fullscreen, then an explicit position, then centring. A
    // position with only one coordinate is ignored, and if nothing applies the system default
    // stays.
    if (def.fullscreen && have_monitor) {
      x = info.rcMonitor.left;
      y = info.rcMonitor.top;
      size = {info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
    } else if (def.x && def.y) {
      x = physical(*def.x, scale);
      y = physical(*def.y, scale);
    } else if (def.center && have_monitor) {
      // Centring uses the work area, which leaves out the taskbar, where fullscreen takes the
      // whole monitor. With a work area of 1920 by 1040 at the origin and an outer size of 800 by
      // 600, x is 560 and y is 220.
      const RECT& work = info.rcWork;
      x = work.left + (work.right - work.left - size.cx) / 2;
      y = work.top + (work.bottom - work.top - size.cy) / 2;
    }
    const wchar_t* cls = !def.decorations && def.shadow ? shadow_window_class : window_class;
    // A title that cannot be converted becomes empty rather than stopping the creation.
    const std::wstring title = to_wide(def.title).value_or(L"");
    // The state goes along as the creation parameter, which window_proc picks up at WM_NCCREATE.
    HWND h = CreateWindowExW(ex, cls, title.c_str(), style, x, y, size.cx, size.cy, nullptr, nullptr,
                             GetModuleHandleW(nullptr), this);
    if (!h) return nullptr;
    // A layered window stays invisible until its attributes are set. With LWA_COLORKEY only pixels
    // of the key colour vanish; the 255 for opacity is not used.
    if (def.transparent) SetLayeredWindowAttributes(h, transparent_key, 255, LWA_COLORKEY);
    if (!def.closable) EnableMenuItem(GetSystemMenu(h, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    if (icon) {
      SendMessageW(h, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon.get()));
      SendMessageW(h, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon.get()));
    }
    // Failure here is only logged; the window is still created and returned.
    if (def.content_protected && !SetWindowDisplayAffinity(h, WDA_MONITOR)) {
      log::warn(target, "the window {} cannot be kept out of screen captures: {}", def.label, last_error().full());
    }
    if (def.always_on_bottom) SetWindowPos(h, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    return h;
  }

  static int show_command(const WindowDefinition& def) {
    if (def.maximized) return def.focus && def.focusable ? SW_SHOWMAXIMIZED : SW_MAXIMIZE;
    return def.focus && def.focusable ? SW_SHOW : SW_SHOWNOACTIVATE;
  }

  // Runs on the UI thread. A case that returns has settled the message; one that breaks leaves it
  // to DefWindowProcW as well.
  LRESULT on_message(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      // Closing is only a request. Returning without the default handling, which would destroy the
      // window, leaves the decision to the sink; close_window carries it out.
      case WM_CLOSE: report(h, WindowEventKind::close_requested); return 0;
      case WM_DESTROY: {
        std::optional<std::string> gone;
        {
          std::lock_guard lock(mu);
          for (auto it = windows.begin(); it != windows.end(); ++it) {
            if (it->second.hwnd != h) continue;
            for (const auto& v : it->second.views) views.erase(v);
            gone = it->first;
            // The label is copied to `gone` and removed from the order before the record is
            // erased, because erasing destroys the key it is read from. The loop then stops, since
            // its iterator is no longer valid.
            std::erase(order, it->first);
            windows.erase(it);
            break;
          }
        }
        // Sent after the record is gone and the lock released, so a sink that asks for the labels
        // no longer sees this window and may reuse its name.
        if (gone) send({*gone, WindowEventKind::destroyed});
        return 0;
      }
      case WM_ACTIVATE:
        report(h, LOWORD(wp) == WA_INACTIVE ? WindowEventKind::unfocused : WindowEventKind::focused);
        break;
      case WM_MOVE: report(h, WindowEventKind::moved); break;
      case WM_SIZE: report(h, WindowEventKind::resized); break;
      case WM_MOUSEACTIVATE:
        // An unfocusable window still receives the click; it just does not become active through
        // it.
        if (GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_NOACTIVATE) return MA_NOACTIVATE;
        break;
      case WM_NCHITTEST: {
        std::lock_guard lock(mu);
        for (const auto& [label, w] : windows)
          if (w.hwnd == h && w.ignore_cursor) return HTTRANSPARENT;
        break;
      }
      case WM_ERASEBKGND: {
        RECT r{};
        GetClientRect(h, &r);
        const auto found = find(h);
        const bool transparent = found && found->second.transparent;
        // Only the brush made here may be deleted below; the one from GetSysColorBrush belongs to
        // the system. The key colour must be the one make gave to SetLayeredWindowAttributes, or
        // the background would show.
        HBRUSH brush = transparent ? CreateSolidBrush(transparent_key) : GetSysColorBrush(COLOR_WINDOW);
        FillRect(reinterpret_cast<HDC>(wp), &r, brush);
        if (transparent) DeleteObject(brush);
        return 1;
      }
      case WM_GETMINMAXINFO: {
        auto found = find(h);
        if (!found) break;
        const auto& def = found->second;
        const double scale = scale_of(h);
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(h, GWL_STYLE));
        const auto ex = static_cast<DWORD>(GetWindowLongPtrW(h, GWL_EXSTYLE));
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        // Limits are logical client sizes, while the system wants outer sizes in pixels: a
        // min_width of 400 at scale 1.5 becomes 600 plus the frame. A missing dimension is
        // computed as 0 and then not stored, so the system's own limit stays.
        if (def.min_width || def.min_height) {
          SIZE s = outer_size(style, ex, physical(def.min_width.value_or(0), scale), physical(def.min_height.value_or(0), scale));
          if (def.min_width) mm->ptMinTrackSize.x = s.cx;
          if (def.min_height) mm->ptMinTrackSize.y = s.cy;
        }
        if (def.max_width || def.max_height) {
          SIZE s = outer_size(style, ex, physical(def.max_width.value_or(0), scale), physical(def.max_height.value_or(0), scale));
          if (def.max_width) mm->ptMaxTrackSize.x = s.cx;
          if (def.max_height) mm->ptMaxTrackSize.y = s.cy;
        }
        return 0;
      }
      default: break;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }
};

namespace {

// The state is stored at WM_NCCREATE, but WM_GETMINMAXINFO can arrive earlier. Until the pointer
// is there, messages get the default handling.
LRESULT CALLBACK window_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* state = reinterpret_cast<Win32WindowHost::State*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  if (state) return state->on_message(h, msg, wp, lp);
  return DefWindowProcW(h, msg, wp, lp);
}

LRESULT CALLBACK control_proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == run_message) {
    (*reinterpret_cast<const std::function<void()>*>(lp))();
    return 0;
  }
  // Destroying the control window ends the thread's message loop. The destructor sets this off
  // with WM_CLOSE, whose default handling destroys the window.
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// One structure is reused for three registrations, so the order matters: the control class is
// registered before the styles and cursor of the real windows are filled in, and the shadow class
// last, adding only its drop shadow.
bool register_classes() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpfnWndProc = &control_proc;
  wc.lpszClassName = control_class;
  bool ok = RegisterClassExW(&wc) != 0;
  wc.lpfnWndProc = &window_proc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = window_class;
  // The registration stands before `&& ok`, so it is attempted even when an earlier one failed.
  ok = RegisterClassExW(&wc) != 0 && ok;
  wc.style |= CS_DROPSHADOW;
  wc.lpszClassName = shadow_window_class;
  return RegisterClassExW(&wc) != 0 && ok;
}

}  // namespace

Win32WindowHost::Win32WindowHost() : state_(std::make_shared<State>()) {
  // Class names are registered once per process; a second host reuses them, where registering
  // again would fail.
  static const bool registered = register_classes();
  (void)registered;
  auto started = start_message_window(control_class, L"", state_.get());
  if (!started.window) log::warn(target, "the window thread could not start: {}", system_message(started.error));
  state_->control = started.window;
  state_->thread_id = started.window ? GetWindowThreadProcessId(started.window, nullptr) : 0;
  thread_ = std::move(started.thread);
}

// Must not run on the UI thread, which cannot join itself. The sink is cleared first, so
// destroying the windows sends no new events to an owner that is going away.
Win32WindowHost::~Win32WindowHost() {
  {
    std::lock_guard lock(state_->mu);
    state_->sink = {};
  }
  (void)state_->run([&] {
    std::vector<HWND> all;
    {
      std::lock_guard lock(state_->mu);
      // The handles are collected first and the lock released, because each DestroyWindow runs
      // WM_DESTROY at once, which takes the lock and erases from this map.
      for (const auto& [label, w] : state_->windows) all.push_back(w.hwnd);
    }
    // A window can only be destroyed by the thread that created it, hence the trip through run.
    for (HWND h : all) DestroyWindow(h);
  });
  if (state_->control) PostMessageW(state_->control, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
}

void Win32WindowHost::attach(framework::HostSink sink) {
  std::lock_guard lock(state_->mu);
  // An event whose callback was copied before this point may still reach the old sink.
  state_->sink = std::move(sink);
}

void Win32WindowHost::set_default_icon(const framework::Image& image) {
  auto icon = make_icon(image);
  // An unusable image leaves the earlier icon in place.
  if (!icon) {
    log::warn(target, "the window icon is unusable: {}", icon.error().full());
    return;
  }
  std::lock_guard lock(state_->mu);
  state_->icon = std::move(*icon);
}

// Reserves the label, makes the window on the UI thread and then stores its handle. If either the
// thread or the creation fails, the reservation is taken back, so the label can be used again.
base::Status Win32WindowHost::create_window(const framework::WindowDefinition& def) {
  if (def.label.empty()) return base::fail("a window needs a label");
  {
    std::lock_guard lock(state_->mu);
    if (state_->windows.contains(def.label)) return base::failf("a window with the label `{}` already exists", def.label);
    // Held in the model before the window exists, so that the messages of its creation find it.
    state_->windows.emplace(def.label, State::Window{def, nullptr, false, {}});
    state_->order.push_back(def.label);
  }
  HWND h = nullptr;
  DWORD error = ERROR_SUCCESS;
  auto st = state_->run([&] {
    h = state_->make(def);
    if (!h) {
      // The error code belongs to the thread that made the failing call, so it is fetched here and
      // carried back to the caller.
      error = GetLastError();
      return;
    }
    {
      std::lock_guard lock(state_->mu);
      state_->windows.find(def.label)->second.hwnd = h;
    }
    if (def.visible) {
      ShowWindow(h, State::show_command(def));
      if (def.focus && def.focusable) SetForegroundWindow(h);
    }
  });
  if (!st || !h) {
    std::lock_guard lock(state_->mu);
    state_->windows.erase(def.label);
    std::erase(state_->order, def.label);
    if (!st) return st;
    return base::fail(system_error(error).context(fmt::format("creating the window {}", def.label)));
  }
  // A window with a URL gets a first web view that bears the window's own label.
  if (!def.url.empty()) {
    framework::WebViewDefinition view;
    view.label = def.label;
    view.url = def.url;
    std::lock_guard lock(state_->mu);
    state_->add_view(def.label, view);
  }
  if (!def.url.empty()) state_->log_no_pages(def.label);
  return {};
}

base::Status Win32WindowHost::add_webview(std::string_view window_label, const framework::WebViewDefinition& def) {
  {
    // Both checks and the insertion happen under one lock, so no other thread can take the label
    // or remove the window in between.
    std::lock_guard lock(state_->mu);
    if (!state_->windows.contains(window_label)) return base::failf("window not found: {}", window_label);
    if (state_->views.contains(def.label)) return base::failf("a web view with the label `{}` already exists", def.label);
    state_->add_view(window_label, def);
  }
  state_->log_no_pages(def.label);
  return {};
}

namespace {

// Runs `fn(hwnd)` on the UI thread for the window of `label`.
base::Status on_window(Win32WindowHost::State& state, std::string_view label, const std::function<void(HWND)>& fn) {
  // The lookup takes and releases the lock before run is called, so the function given may use the
  // lock itself.
  HWND h = state.hwnd_of(label);
  if (!h) return base::failf("window not found: {}", label);
  return state.run([&] { fn(h); });
}

}  // namespace

base::Status Win32WindowHost::close_window(std::string_view label) {
  // Destroys without asking: no close_requested is sent, but WM_DESTROY removes the record and
  // reports destroyed.
  return on_window(*state_, label, [](HWND h) { DestroyWindow(h); });
}

base::Status Win32WindowHost::show(std::string_view label) {
  std::optional<WindowDefinition> def;
  {
    std::lock_guard lock(state_->mu);
    // An unknown label is not handled here; on_window reports it.
    if (auto it = state_->windows.find(label); it != state_->windows.end()) def = it->second.def;
  }
  return on_window(*state_, label, [&](HWND h) {
    const bool activate = def && def->focus && def->focusable;
    ShowWindow(h, activate ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (activate) SetForegroundWindow(h);
  });
}

base::Status Win32WindowHost::hide(std::string_view label) {
  return on_window(*state_, label, [](HWND h) { ShowWindow(h, SW_HIDE); });
}

base::Status Win32WindowHost::set_focus(std::string_view label) {
  return on_window(*state_, label, [](HWND h) {
    // For an unfocusable window this does nothing and still reports success.
    if (GetWindowLongPtrW(h, GWL_EXSTYLE) & WS_EX_NOACTIVATE) return;
    SetForegroundWindow(h);
    SetFocus(h);
  });
}

base::Status Win32WindowHost::unminimize(std::string_view label) {
  return on_window(*state_, label, [](HWND h) {
    // Without the check, SW_RESTORE would also bring a maximized window back to its normal size.
    if (IsIconic(h)) ShowWindow(h, SW_RESTORE);
  });
}

base::Status Win32WindowHost::maximize(std::string_view label) {
  return on_window(*state_, label, [](HWND h) { ShowWindow(h, SW_MAXIMIZE); });
}

base::Status Win32WindowHost::set_position(std::string_view label, framework::LogicalPosition position) {
  return on_window(*state_, label, [&](HWND h) {
    const double scale = scale_of(h);
    // Moves the outer top left corner, scaled by the monitor the window is on before the move: x =
    // 100 at 1.25 becomes 125.
    SetWindowPos(h, nullptr, physical(position.x, scale), physical(position.y, scale), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

base::Status Win32WindowHost::set_size(std::string_view label, framework::LogicalSize size) {
  return on_window(*state_, label, [&](HWND h) {
    const double scale = scale_of(h);
    // The given size is that of the client area, so the frame is added from the styles the window
    // has now, which may differ from those it was made with.
    const SIZE outer = outer_size(static_cast<DWORD>(GetWindowLongPtrW(h, GWL_STYLE)),
                                  static_cast<DWORD>(GetWindowLongPtrW(h, GWL_EXSTYLE)), physical(size.width, scale),
                                  physical(size.height, scale));
    SetWindowPos(h, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  });
}

base::Status Win32WindowHost::set_ignore_cursor_events(std::string_view label, bool ignore) {
  bool transparent = false;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->windows.find(label);
    if (it == state_->windows.end()) return base::failf("window not found: {}", label);
    it->second.ignore_cursor = ignore;
    transparent = it->second.def.transparent;
  }
  // Clicks pass through a window to the ones below only when it is layered and transparent to
  // hit-testing; a window layered for this alone stays fully opaque.
  return on_window(*state_, label, [&](HWND h) {
    auto ex = static_cast<DWORD>(GetWindowLongPtrW(h, GWL_EXSTYLE));
    const bool was_layered = ex & WS_EX_LAYERED;
    if (ignore) {
      ex |= WS_EX_TRANSPARENT | WS_EX_LAYERED;
    } else {
      ex &= ~static_cast<DWORD>(WS_EX_TRANSPARENT);
      // A transparent window needs its layering for the colour key, so only the others lose it.
      if (!transparent) ex &= ~static_cast<DWORD>(WS_EX_LAYERED);
    }
    SetWindowLongPtrW(h, GWL_EXSTYLE, static_cast<LONG_PTR>(ex));
    // Applies only when the layering was just added, as such a window shows nothing until its
    // attributes are set. On a window that was already layered it would replace the colour key.
    if (ignore && !was_layered) SetLayeredWindowAttributes(h, 0, 255, LWA_ALPHA);
  });
}

base::Result<framework::Monitor> Win32WindowHost::current_monitor(std::string_view label) {
  HWND h = state_->hwnd_of(label);
  if (!h) return base::failf("window not found: {}", label);
  auto m = Win32Windows().monitor_for_window(WindowHandle{from_hwnd(h)});
  if (!m) return base::fail(last_error());
  // The area is passed on as the monitor lookup gave it, with the scale beside it rather than
  // applied.
  return framework::Monitor{m->area.left, m->area.top, m->area.width, m->area.height, m->scale};
}

base::Result<bool> Win32WindowHost::is_visible(std::string_view label) {
  HWND h = state_->hwnd_of(label);
  if (!h) return base::failf("window not found: {}", label);
  // A minimized or fully covered window still counts as visible; only a hidden one does not.
  return IsWindowVisible(h) != 0;
}

namespace {

// Runs `fn(view)` on the record of a web view (mu held).
base::Status on_view(Win32WindowHost::State& state, std::string_view label,
                     const std::function<void(Win32WindowHost::State::View&)>& fn) {
  std::lock_guard lock(state.mu);
  auto it = state.views.find(label);
  if (it == state.views.end()) return base::failf("web view not found: {}", label);
  // The function runs under the lock, so it may touch the record but must not call back into the
  // host.
  fn(it->second);
  return {};
}

}  // namespace

base::Status Win32WindowHost::eval(std::string_view webview_label, std::string_view) {
  return on_view(*state_, webview_label, [](State::View&) {});
}

base::Status Win32WindowHost::navigate(std::string_view webview_label, std::string_view url) {
  // Changes the recorded address, which url returns from then on.
  return on_view(*state_, webview_label, [&](State::View& v) { v.url = std::string(url); });
}

base::Status Win32WindowHost::reload(std::string_view webview_label) {
  return on_view(*state_, webview_label, [](State::View&) {});
}

base::Result<std::string> Win32WindowHost::url(std::string_view webview_label) {
  std::string out;
  if (auto st = on_view(*state_, webview_label, [&](State::View& v) { out = v.url; }); !st) return base::fail(st.error());
  return out;
}

base::Status Win32WindowHost::deliver_event(std::string_view webview_label, std::string_view, const json::Value&) {
  return on_view(*state_, webview_label, [](State::View&) {});
}

std::vector<std::string> Win32WindowHost::window_labels() {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  // Labels still waiting for their native window are left out.
  for (const auto& label : state_->order)
    if (auto it = state_->windows.find(label); it != state_->windows.end() && it->second.hwnd) out.push_back(label);
  return out;
}

std::vector<std::string> Win32WindowHost::webview_labels(std::string_view window_label) {
  std::lock_guard lock(state_->mu);
  auto it = state_->windows.find(window_label);
  // An unknown window gives the same empty list as a window without web views.
  return it == state_->windows.end() ? std::vector<std::string>{} : it->second.views;
}

std::optional<std::string> Win32WindowHost::window_of(std::string_view webview_label) {
  std::lock_guard lock(state_->mu);
  auto it = state_->views.find(webview_label);
  if (it == state_->views.end()) return std::nullopt;
  return it->second.window;
}

HWND Win32WindowHost::native_window(std::string_view label) const { return state_->hwnd_of(label); }

}  // namespace morvane::platform::win32
