#include "platform/win32/tray_host.hpp"

#include <shellapi.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/win32/common.hpp"
#include "platform/win32/icon.hpp"

namespace morvane::platform::win32 {

namespace {

constexpr std::string_view target = "morvane_deradez_desktop::shell";
constexpr const wchar_t* tray_class = L"MorvaneTrayWindow";

struct TrayIcon {
  framework::TrayDefinition def;
  std::uint32_t uid = 0;
  std::shared_ptr<const Icon> icon;
};

// What one call of Shell_NotifyIconW needs, taken out of the lock: the shell may send messages
// back to the calling thread while it waits, and the tray window's handlers take the lock. The
// icon is held until the call has returned.
struct ShellRequest {
  NOTIFYICONDATAW nid;
  std::shared_ptr<const Icon> icon;
  std::string id;
};

// The tooltip within the shell's fixed buffer, never cutting a surrogate pair in half.
void copy_tooltip(std::wstring_view tip, wchar_t (&out)[128]) {
  std::size_t n = std::min(tip.size(), std::size(out) - 1);
  if (n > 0 && n < tip.size() && IS_HIGH_SURROGATE(tip[n - 1])) --n;
  std::copy_n(tip.data(), n, out);
  out[n] = L'\0';
}

// A menu shows "&" as the underline of the next letter; an item's text is shown as it stands.
std::wstring menu_text(std::string_view text) {
  std::wstring out;
  for (wchar_t c : to_wide(text).value_or(L"")) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

}  // namespace

struct Win32TrayHost::State {
  HWND window = nullptr;
  UINT taskbar_created = 0;
  std::mutex mu;
  std::function<void(framework::TrayEvent)> sink;
  std::map<std::string, TrayIcon, std::less<>> icons;
  std::uint32_t next_uid = 1;
  // The left button release that ends a double click is no click of its own.
  bool after_double_click = false;
  // The menu loop dispatches the shell's notifications too: no second menu opens inside it.
  bool menu_open = false;

  NOTIFYICONDATAW data(const TrayIcon& t, UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = t.uid;
    nid.uFlags = flags;
    nid.uCallbackMessage = callback_message;
    nid.hIcon = t.icon && *t.icon ? t.icon->get() : LoadIconW(nullptr, IDI_APPLICATION);
    copy_tooltip(to_wide(t.def.tooltip).value_or(L""), nid.szTip);
    return nid;
  }

  void send(framework::TrayEvent ev) {
    std::function<void(framework::TrayEvent)> s;
    {
      std::lock_guard lock(mu);
      s = sink;
    }
    if (s) s(std::move(ev));
  }

  // The icon's id and a snapshot of its menu, found by the shell's uID.
  std::optional<std::pair<std::string, std::vector<framework::MenuItem>>> find(std::uint32_t uid) {
    std::lock_guard lock(mu);
    for (auto& [id, t] : icons)
      if (t.uid == uid) return std::pair{id, t.def.menu};
    return std::nullopt;
  }

  bool opens_menu_on_left_click(std::uint32_t uid) {
    std::lock_guard lock(mu);
    for (auto& [id, t] : icons)
      if (t.uid == uid) return t.def.menu_on_left_click;
    return false;
  }

  // Opens the icon's menu at the cursor and reports the chosen item. Runs on the window's thread;
  // the menu loop is modal, so the items' texts are read once, now.
  void show_menu(std::uint32_t uid) {
    if (menu_open) return;
    auto found = find(uid);
    if (!found || found->second.empty()) return;
    auto& [id, items] = *found;
    HMENU menu = CreatePopupMenu();
    if (!menu) {
      log::warn(target, "the tray menu could not be made: {}", last_error().full());
      return;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::wstring text = menu_text(items[i].text());
      AppendMenuW(menu, MF_STRING, i + 1, text.c_str());
    }
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(window);
    menu_open = true;
    const int chosen = static_cast<int>(TrackPopupMenuEx(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window, nullptr));
    menu_open = false;
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen >= 1 && static_cast<std::size_t>(chosen) <= items.size()) {
      send({id, framework::TrayEventKind::menu, items[static_cast<std::size_t>(chosen) - 1].id()});
    }
  }

  void on_callback(std::uint32_t uid, UINT event) {
    switch (event) {
      case WM_LBUTTONUP: {
        if (std::exchange(after_double_click, false)) return;
        auto found = find(uid);
        if (!found) return;
        send({found->first, framework::TrayEventKind::click, {}});
        if (opens_menu_on_left_click(uid)) show_menu(uid);
        return;
      }
      case WM_LBUTTONDBLCLK: {
        after_double_click = true;
        if (auto found = find(uid)) send({found->first, framework::TrayEventKind::double_click, {}});
        return;
      }
      case WM_RBUTTONUP: show_menu(uid); return;
      default: return;
    }
  }

  // The shell started again (after Explorer restarted): every icon is added anew.
  void add_again() {
    std::vector<ShellRequest> requests;
    {
      std::lock_guard lock(mu);
      for (auto& [id, t] : icons) requests.push_back({data(t, NIF_MESSAGE | NIF_ICON | NIF_TIP), t.icon, id});
    }
    for (auto& r : requests)
      if (!Shell_NotifyIconW(NIM_ADD, &r.nid)) log::warn(target, "the tray icon {} could not be added again", r.id);
  }
};

namespace {

LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* state = reinterpret_cast<Win32TrayHost::State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (state) {
    if (msg == Win32TrayHost::callback_message) {
      state->on_callback(static_cast<std::uint32_t>(wp), static_cast<UINT>(lp));
      return 0;
    }
    if (msg == state->taskbar_created && msg != 0) {
      state->add_again();
      return 0;
    }
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

Win32TrayHost::Win32TrayHost() : state_(std::make_shared<State>()) {
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &tray_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = tray_class;
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  state_->taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  auto started = start_hidden_window(tray_class, L"", state_.get());
  if (!started.window) log::warn(target, "the tray window could not be made: {}", system_message(started.error));
  state_->window = started.window;
  thread_ = std::move(started.thread);
}

Win32TrayHost::~Win32TrayHost() {
  std::vector<NOTIFYICONDATAW> gone;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [id, t] : state_->icons) gone.push_back(state_->data(t, 0));
    state_->icons.clear();
  }
  for (auto& nid : gone) Shell_NotifyIconW(NIM_DELETE, &nid);
  if (state_->window) PostMessageW(state_->window, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
}

void Win32TrayHost::attach(std::function<void(framework::TrayEvent)> sink) {
  std::lock_guard lock(state_->mu);
  state_->sink = std::move(sink);
}

base::Status Win32TrayHost::create(const framework::TrayDefinition& def) {
  if (def.id.empty()) return base::fail("a tray icon needs an identifier");
  if (!state_->window) return base::fail("no notification area on this desktop");
  auto icon = make_icon(def.icon);
  if (!icon) return base::fail(std::move(icon.error()).context(fmt::format("the tray icon `{}`", def.id)));
  ShellRequest add;
  std::uint32_t uid = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->icons.contains(def.id)) return base::failf("a tray icon with the id `{}` already exists", def.id);
    // Known before the shell has it: its first notification may come before the call returns.
    uid = state_->next_uid++;
    TrayIcon t{def, uid, std::make_shared<const Icon>(std::move(*icon))};
    add = {state_->data(t, NIF_MESSAGE | NIF_ICON | NIF_TIP), t.icon, def.id};
    state_->icons.emplace(def.id, std::move(t));
  }
  if (Shell_NotifyIconW(NIM_ADD, &add.nid)) return {};
  // The shell gives no reason when it refuses an icon. Started at login, the program can come
  // before the taskbar does: the icon stays ours and is added when the shell announces itself.
  log::warn(target, "the notification area refused the tray icon {}: it is added when the taskbar starts", def.id);
  return {};
}

base::Status Win32TrayHost::remove(std::string_view id) {
  NOTIFYICONDATAW nid;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->icons.find(id);
    if (it == state_->icons.end()) return base::failf("tray icon not found: {}", id);
    nid = state_->data(it->second, 0);
    state_->icons.erase(it);
  }
  const bool removed = Shell_NotifyIconW(NIM_DELETE, &nid) != 0;
  if (!removed) log::warn(target, "the notification area did not confirm removing the tray icon {}", id);
  return {};
}

HWND Win32TrayHost::callback_window() const { return state_->window; }

std::uint32_t Win32TrayHost::icon_uid(std::string_view id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->icons.find(id);
  return it == state_->icons.end() ? 0 : it->second.uid;
}

}  // namespace morvane::platform::win32
