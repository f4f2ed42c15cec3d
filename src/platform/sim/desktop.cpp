/*
 * Simulates windows, keyboard and clipboard in memory behind one mutex, mu_. A key batch goes from
 * send_keys to submit_input event by event, past the hook, and on to apply_key, which queues it
 * for a hung window or lets apply_to edit the focused control's text. Pastes append the clipboard
 * text to that same buffer. Helpers such as find, top_of, apply_key and open_clipboard take no
 * lock and rely on the caller holding mu_, while the hook and the after-keys action run without it
 * and so can call back into the desktop.
 */
#include "platform/sim/desktop.hpp"

#include <algorithm>
#include <utility>

#include "base/unicode.hpp"

namespace morvane::platform::sim {

namespace {

// A character above U+FFFF takes two UTF-16 units, a high one and then a low one: U+1F600 is D83D
// DE00. Backspace uses both tests to find such a pair.
bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Which classes act on WM_PASTE when a control does not say otherwise: the system's edit and
// rich-edit controls and the text boxes of the common frameworks.
bool class_handles_paste_message(std::string_view class_name) {
  // "edit" has to be the whole name, while the other two may stand anywhere in it: "RichEdit50W"
  // matches, "EditBox" does not.
  const std::string lower = unicode::ascii_lower(class_name);
  return lower == "edit" || lower.find("richedit") != std::string::npos ||
         lower.find("textbox") != std::string::npos;
}

// The shared area of two rectangles, or 0 when they are apart or only touch. The sums are widened
// to 64 bits so that far-off positions cannot overflow. A window at 1820,100 of size 400 by 300
// shares 100 by 300, so 30000, with a monitor at 0,0 of 1920 by 1080.
std::int64_t overlap(const Rect& a, const Rect& b) {
  const std::int64_t l = std::max(a.left, b.left);
  const std::int64_t t = std::max(a.top, b.top);
  const std::int64_t r = std::min<std::int64_t>(std::int64_t{a.left} + a.width, std::int64_t{b.left} + b.width);
  const std::int64_t btm = std::min<std::int64_t>(std::int64_t{a.top} + a.height, std::int64_t{b.top} + b.height);
  return (r > l && btm > t) ? (r - l) * (btm - t) : 0;
}

// The squared distance between the two centres. It is only compared with other such distances, so
// no square root is needed.
std::int64_t distance2(const Rect& a, const Rect& b) {
  const std::int64_t ax = std::int64_t{a.left} + a.width / 2, ay = std::int64_t{a.top} + a.height / 2;
  const std::int64_t bx = std::int64_t{b.left} + b.width / 2, by = std::int64_t{b.top} + b.height / 2;
  return (ax - bx) * (ax - bx) + (ay - by) * (ay - by);
}

const base::Error invalid_handle("Invalid window handle. (os error 1400)");

}  // namespace

struct SimDesktop::Process {
  std::string image_path;
  bool queryable = true;
};

// One record serves both top-level windows and controls, and parent tells them apart. Controls
// hang directly below a top-level window, so hung, queued and the key state are kept once there
// and reached through top_of.
struct SimDesktop::Win {
  // Either a posted paste, with key left unused, or a key event. No target is stored; set_hung
  // looks up the focus when it works through the queue.
  struct Queued {
    bool paste = false;
    KeyEvent key;
  };
  WindowHandle handle = no_window;
  WindowHandle parent = no_window;  // no_window for a top-level window
  std::uint32_t pid = 0;
  std::uint32_t thread_id = 0;
  std::string title;
  std::string class_name;
  Rect rect;
  bool visible = true;
  bool minimized = false;
  bool handles_paste_message = false;
  bool handles_ctrl_v = true;
  std::u16string text;
  // Top-level windows only.
  WindowHandle focus = no_window;  // the focused control; no_window: the window itself
  bool hung = false;
  bool gui_info_fails = false;
  std::vector<std::uint16_t> thread_keys_down;  // the thread's own key state
  std::deque<Queued> queued;                    // input waiting while hung
};

// A fresh desktop already has the program's own process, whose id current_process_id returns, and
// one 1920 by 1080 monitor, so monitor_for_window has an answer before set_monitors is called.
SimDesktop::SimDesktop(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {
  own_pid_ = add_process(R"(C:\Program Files\Morvane\Morvane.exe)");
  monitors_.push_back(Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0});
}

SimDesktop::~SimDesktop() = default;

void SimDesktop::fill(Platform& platform) {
  // Throws std::bad_weak_ptr unless a shared_ptr owns the desktop. The three pointers below share
  // that ownership, so the desktop lives as long as the bundle keeps one of them.
  auto self = shared_from_this();
  platform.input = std::shared_ptr<Input>(self, static_cast<Input*>(this));
  platform.clipboard = std::shared_ptr<Clipboard>(self, static_cast<Clipboard*>(this));
  platform.windows = std::shared_ptr<Windows>(self, static_cast<Windows*>(this));
}

// ---------------------------------------------------------------------------------------------
// Model building

std::uint32_t SimDesktop::add_process(std::string image_path, bool queryable) {
  std::lock_guard lock(mu_);
  const std::uint32_t pid = next_pid_;
  next_pid_ += 4;
  processes_[pid] = Process{std::move(image_path), queryable};
  return pid;
}

// The window goes to the back of the z-order and does not become the foreground window; that takes
// focus, set_foreground or show. It gets a thread id of its own, by which gui_thread_focus finds
// it. The pid is not checked against the known processes.
WindowHandle SimDesktop::add_window(std::uint32_t pid, NewWindow desc) {
  std::lock_guard lock(mu_);
  auto w = std::make_unique<Win>();
  w->handle = WindowHandle{next_handle_};
  next_handle_ += 0x10;
  w->pid = pid;
  w->thread_id = next_thread_;
  next_thread_ += 4;
  w->title = std::move(desc.title);
  w->class_name = std::move(desc.class_name);
  w->rect = desc.rect;
  w->visible = desc.visible;
  w->handles_paste_message = class_handles_paste_message(w->class_name);
  const WindowHandle h = w->handle;
  windows_[static_cast<std::uint64_t>(h)] = std::move(w);
  z_order_.push_back(h);
  return h;
}

WindowHandle SimDesktop::add_control(WindowHandle window, NewControl desc) {
  std::lock_guard lock(mu_);
  // A control is accepted here too: the new one then becomes its sibling below the same top-level
  // window, which keeps the tree one level deep as top_of needs.
  Win* top = top_of(find(window));
  if (!top) return no_window;
  auto c = std::make_unique<Win>();
  c->handle = WindowHandle{next_handle_};
  next_handle_ += 0x10;
  c->parent = top->handle;
  c->pid = top->pid;
  c->thread_id = top->thread_id;
  c->class_name = desc.class_name;
  c->rect = top->rect;
  c->handles_paste_message = desc.handles_paste_message.value_or(class_handles_paste_message(desc.class_name));
  c->handles_ctrl_v = desc.handles_ctrl_v;
  const WindowHandle h = c->handle;
  // The first control takes the window's focus; later ones leave it where it is.
  if (top->focus == no_window) top->focus = h;
  windows_[static_cast<std::uint64_t>(h)] = std::move(c);
  return h;
}

// Acts as the user's click, so refuse_foreground does not hold it back as it does set_foreground.
// Given a top-level window, it keeps the control that was focused there.
void SimDesktop::focus(WindowHandle window_or_control) {
  std::lock_guard lock(mu_);
  Win* w = find(window_or_control);
  Win* top = top_of(w);
  if (!top) return;
  if (w != top) top->focus = w->handle;
  foreground_ = top->handle;
  std::erase(z_order_, top->handle);
  z_order_.insert(z_order_.begin(), top->handle);
}

void SimDesktop::clear_foreground() {
  std::lock_guard lock(mu_);
  foreground_ = no_window;
}

void SimDesktop::set_focused_control(WindowHandle window, WindowHandle control) {
  std::lock_guard lock(mu_);
  if (Win* top = top_of(find(window))) top->focus = control;
}

void SimDesktop::close_window(WindowHandle window) {
  std::lock_guard lock(mu_);
  Win* w = find(window);
  if (!w) return;
  if (w->parent == no_window) {
    std::erase(z_order_, window);
    if (foreground_ == window) foreground_ = no_window;
    // The controls go with their window, so no control is left with a parent that find cannot
    // resolve.
    std::erase_if(windows_, [&](const auto& kv) { return kv.second->parent == window; });
  } else if (Win* top = find(w->parent); top && top->focus == window) {
    // The focus falls back to the window itself when its focused control closes.
    top->focus = no_window;
  }
  windows_.erase(static_cast<std::uint64_t>(window));
}

void SimDesktop::set_minimized(WindowHandle window, bool minimized) {
  std::lock_guard lock(mu_);
  if (Win* w = find(window)) w->minimized = minimized;
}

void SimDesktop::set_title(WindowHandle window, std::string title) {
  std::lock_guard lock(mu_);
  if (Win* w = find(window)) w->title = std::move(title);
}

void SimDesktop::set_hung(WindowHandle window, bool hung) {
  std::lock_guard lock(mu_);
  Win* top = top_of(find(window));
  if (!top) return;
  top->hung = hung;
  if (hung) return;
  // The window wakes up and works through the input that piled up meanwhile.
  while (!top->queued.empty()) {
    const Win::Queued q = top->queued.front();
    top->queued.pop_front();
    // The focus is looked up afresh for each queued event, so input follows the focus as it is on
    // waking. A queued paste likewise takes the clipboard text of that moment: if "a" was replaced
    // by "b" during the hang, "b" arrives.
    Win* target = top->focus != no_window ? find(top->focus) : top;
    if (!target) target = top;
    if (q.paste) {
      if (target->handles_paste_message) paste_into(*target);
    } else {
      apply_to(*target, q.key);
    }
  }
}

void SimDesktop::fail_gui_thread_info(WindowHandle window, bool fail) {
  std::lock_guard lock(mu_);
  if (Win* top = top_of(find(window))) top->gui_info_fails = fail;
}

void SimDesktop::refuse_foreground(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_foreground_ = refuse;
}

void SimDesktop::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

void SimDesktop::set_rect(WindowHandle window, Rect rect) {
  std::lock_guard lock(mu_);
  if (Win* w = find(window)) w->rect = rect;
}

// ---------------------------------------------------------------------------------------------
// Observing

std::string SimDesktop::text_of(WindowHandle window) const {
  std::lock_guard lock(mu_);
  const Win* w = find(window);
  return w ? unicode::utf16_to_utf8_lossy(w->text) : std::string();
}

void SimDesktop::set_text_of(WindowHandle window, std::string_view text) {
  std::lock_guard lock(mu_);
  if (Win* w = find(window)) w->text = unicode::utf8_to_utf16_lossy(text);
}

WindowHandle SimDesktop::focused_control() const {
  std::lock_guard lock(mu_);
  const Win* top = find(foreground_);
  if (!top) return no_window;
  return top->focus != no_window ? top->focus : top->handle;
}

std::vector<std::vector<KeyEvent>> SimDesktop::sent_batches() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void SimDesktop::clear_sent_batches() {
  std::lock_guard lock(mu_);
  sent_.clear();
}

std::vector<std::uint16_t> SimDesktop::keys_down() const {
  std::lock_guard lock(mu_);
  return down_;
}

// ---------------------------------------------------------------------------------------------
// Clipboard as other programs see it

std::optional<std::string> SimDesktop::clipboard_text() const {
  std::lock_guard lock(mu_);
  if (!clipboard_.text) return std::nullopt;
  return unicode::utf16_to_utf8_lossy(*clipboard_.text);
}

bool SimDesktop::clipboard_has_image() const {
  std::lock_guard lock(mu_);
  return clipboard_.image;
}

void SimDesktop::put_clipboard_text(std::string_view text) {
  std::lock_guard lock(mu_);
  // Another program's copy replaces everything, custom formats included. These put calls do not go
  // through open_clipboard, so a held clipboard or a planned failure does not stop them.
  clipboard_ = ClipboardData{};
  clipboard_.text = unicode::utf8_to_utf16_lossy(text);
}

void SimDesktop::put_clipboard_image() {
  std::lock_guard lock(mu_);
  clipboard_ = ClipboardData{};
  clipboard_.image = true;
}

void SimDesktop::put_clipboard_custom(std::string name, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mu_);
  // Adds to what the clipboard holds instead of replacing it, so a test can put a custom format
  // beside text or an image.
  clipboard_.custom[std::move(name)] = std::move(data);
}

std::optional<std::vector<std::uint8_t>> SimDesktop::clipboard_custom(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = clipboard_.custom.find(name);
  if (it == clipboard_.custom.end()) return std::nullopt;
  return it->second;
}

// Counts open attempts, not calls. One call makes up to clipboard_open_attempts of them, so a hold
// of exactly that number fails one call, and a hold one smaller is ridden out by the retries.
void SimDesktop::hold_clipboard(int opens) {
  std::lock_guard lock(mu_);
  clipboard_held_for_ = opens;
}

// With a positive `times` the rule is dropped after that many hits; zero or less keeps it until
// clear_failures. Several rules for one operation are used up in the order they were added.
void SimDesktop::fail_clipboard(ClipboardOp op, std::string message, int times) {
  std::lock_guard lock(mu_);
  clipboard_failures_.push_back({op, std::move(message), times});
}

// `matches` is called with mu_ held, so it should look only at the event and not call the desktop.
// `times` counts failed batches, not matching keys.
void SimDesktop::fail_keys(std::function<bool(const KeyEvent&)> matches, std::string message, int times) {
  std::lock_guard lock(mu_);
  key_failures_.push_back({std::move(matches), std::move(message), times});
}

// Ends key failures, clipboard failures and the clipboard hold. Hung windows, failing thread
// queries and a refused foreground keep their own switches.
void SimDesktop::clear_failures() {
  std::lock_guard lock(mu_);
  key_failures_.clear();
  clipboard_failures_.clear();
  clipboard_held_for_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Input

void SimDesktop::set_pre_dispatch(PreDispatch hook) {
  std::lock_guard lock(mu_);
  pre_dispatch_ = std::move(hook);
}

// Returns false when the hook swallowed the event, which then changes neither key state nor text.
// Mouse events go to the hook and have no further effect on the model.
bool SimDesktop::submit_input(const SimInputEvent& event) {
  PreDispatch hook;
  {
    std::lock_guard lock(mu_);
    // The hook is copied under the lock and called after its release, so it can use the desktop,
    // or even replace itself, without a deadlock.
    hook = pre_dispatch_;
  }
  if (hook && hook(event)) return false;
  std::lock_guard lock(mu_);
  if (const auto* k = std::get_if<KeyEvent>(&event.event)) {
    // As on Windows, the asynchronous key state changes only once the hooks let the event pass.
    if (!k->is_unicode()) {
      // Erasing before adding keeps one entry per key, so a repeated key-down of a held key needs
      // only one key-up to clear it.
      std::erase(down_, k->vk);
      if (!k->is_up()) down_.push_back(k->vk);
    }
    apply_key(*k);
  }
  return true;
}

bool SimDesktop::user_key(Key key, bool up) {
  return submit_input(SimInputEvent{up ? KeyEvent::up(key) : KeyEvent::down(key), 0, false});
}

bool SimDesktop::user_mouse(SimMouseButton button, bool up) {
  return submit_input(SimInputEvent{SimMouseEvent{button, up}, 0, false});
}

// A planned failure refuses the batch as a whole: one matching event is enough, and then nothing
// is recorded, delivered or counted for after_keys. Otherwise the call succeeds, even when the
// hook swallows some of the events.
base::Status SimDesktop::send_keys(std::span<const KeyEvent> events) {
  {
    std::lock_guard lock(mu_);
    for (auto it = key_failures_.begin(); it != key_failures_.end(); ++it) {
      const bool hit = std::any_of(events.begin(), events.end(), [&](const KeyEvent& e) { return it->matches(e); });
      if (!hit) continue;
      // Copied before the erase below, which destroys the rule and its text.
      base::Error error(it->message);
      if (it->times > 0 && --it->times == 0) key_failures_.erase(it);
      return std::unexpected(std::move(error));
    }
    sent_.emplace_back(events.begin(), events.end());
  }
  // The lock is taken anew for each event, so a hook can move the focus halfway and the rest of
  // the batch lands in the new target.
  for (const KeyEvent& e : events) submit_input(SimInputEvent{e, synthetic_input_marker, true});
  std::function<void()> action;
  {
    std::lock_guard lock(mu_);
    // The action is moved out under the lock and run after it, since focus and most other calls
    // lock mu_ themselves. With after_batches_ at 2, the first batch leaves 1 and the second
    // reaches 0 and runs it once.
    if (after_batches_ > 0 && --after_batches_ == 0) action = std::move(after_action_);
  }
  if (action) action();
  return {};
}

// Holds one action at a time; a second call replaces both the count and the action. A count of
// zero or less never fires.
void SimDesktop::after_keys(int batches, std::function<void()> action) {
  std::lock_guard lock(mu_);
  after_batches_ = batches;
  after_action_ = std::move(action);
}

void SimDesktop::steal_foreground_after_keys(int batches, WindowHandle thief) {
  after_keys(batches, [this, thief] { focus(thief); });
}

std::optional<Key> SimDesktop::key_for_char(char32_t c) const {
  // A US layout's letters, digits and space.
  if (c >= U'a' && c <= U'z') return Key{static_cast<std::uint16_t>(0x41 + (c - U'a')), 0};
  // Upper case gives the same key as lower case, so Shift is not part of the answer: 'C' is 0x41 +
  // 2 = 0x43, just like 'c'.
  if (c >= U'A' && c <= U'Z') return Key{static_cast<std::uint16_t>(0x41 + (c - U'A')), 0};
  if (c >= U'0' && c <= U'9') return Key{static_cast<std::uint16_t>(0x30 + (c - U'0')), 0};
  if (c == U' ') return Key{0x20, 0x39};
  return std::nullopt;
}

// Null when no window is in the foreground. A focus handle that no longer resolves falls back to
// the window, so typed text still has a buffer to land in.
SimDesktop::Win* SimDesktop::focus_target() {
  Win* top = find(foreground_);
  if (!top) return nullptr;
  if (top->focus == no_window) return top;
  Win* control = find(top->focus);
  return control ? control : top;
}

void SimDesktop::apply_key(const KeyEvent& e) {
  Win* target = focus_target();
  if (!target) return;  // the desktop itself has the focus: keys go nowhere
  Win* top = top_of(target);
  // Hanging belongs to the top-level window, so all its controls stop taking keys together.
  if (top->hung) {
    top->queued.push_back({false, e});
    return;
  }
  apply_to(*target, e);
}

void SimDesktop::apply_to(Win& target, const KeyEvent& e) {
  Win* top = top_of(&target);
  // This is the key state as the window has processed it, which lags behind down_ during a hang.
  // Ctrl down, V down, V up, Ctrl up queued in a hung window still paste once on waking, though
  // down_ no longer holds Ctrl by then.
  auto& keys = top->thread_keys_down;
  if (e.is_unicode()) {
    // A Unicode event carries one UTF-16 unit in its scan field, so a surrogate pair arrives as
    // two key-downs. The key-up adds nothing.
    if (!e.is_up()) target.text.push_back(static_cast<char16_t>(e.scan));
    return;
  }
  std::erase(keys, e.vk);
  if (e.is_up()) return;
  const bool ctrl = std::find(keys.begin(), keys.end(), keys::control.vk) != keys.end();
  const bool shift = std::find(keys.begin(), keys.end(), keys::shift.vk) != keys.end();
  keys.push_back(e.vk);
  auto& t = target.text;
  switch (e.vk) {
    case keys::backspace.vk:
      // One Backspace takes one character, also when it is a surrogate pair.
      if (t.size() >= 2 && is_low_surrogate(t.back()) && is_high_surrogate(t[t.size() - 2])) {
        t.resize(t.size() - 2);
      } else if (!t.empty()) {
        t.pop_back();
      }
      return;
    case keys::tab.vk: t.push_back(u'\t'); return;
    case keys::enter.vk: t.push_back(u'\n'); return;
    default: break;
  }
  // With Ctrl held, letters, digits and space write no text, and only V has an effect. Backspace,
  // Tab and Enter were handled above, whatever the modifiers.
  if (ctrl) {
    if (e.vk == keys::v.vk && target.handles_ctrl_v) paste_into(target);
    return;
  }
  if (e.vk >= 0x41 && e.vk <= 0x5A) {
    t.push_back(static_cast<char16_t>((shift ? u'A' : u'a') + (e.vk - 0x41)));
  } else if ((e.vk >= 0x30 && e.vk <= 0x39) || e.vk == 0x20) {
    // The key codes of the digits and the space equal their characters, 0x35 being '5', so the
    // code is stored as it is.
    t.push_back(static_cast<char16_t>(e.vk));
  }
}

// Appends at the end, as the model has no caret or selection. An image or custom data alone pastes
// nothing. The target reads the clipboard directly, so holds and planned failures affect only the
// Clipboard calls.
void SimDesktop::paste_into(Win& target) {
  if (clipboard_.text) target.text += *clipboard_.text;
}

// ---------------------------------------------------------------------------------------------
// Clipboard

base::Status SimDesktop::open_clipboard() {
  for (int attempt = 0; attempt < clipboard_open_attempts; ++attempt) {
    if (clipboard_held_for_ <= 0) return {};
    --clipboard_held_for_;
  }
  return base::fail("OpenClipboard failed: Access is denied. (os error 5)");
}

// Callers open the clipboard first, so a call that fails on a held clipboard does not use up a
// planned failure.
std::optional<base::Error> SimDesktop::clipboard_failure(ClipboardOp op) {
  for (auto it = clipboard_failures_.begin(); it != clipboard_failures_.end(); ++it) {
    if (it->op != op) continue;
    base::Error error(it->message);
    if (it->times > 0 && --it->times == 0) clipboard_failures_.erase(it);
    return error;
  }
  return std::nullopt;
}

base::Result<std::string> SimDesktop::text() {
  std::lock_guard lock(mu_);
  if (auto r = open_clipboard(); !r) return std::unexpected(r.error());
  if (auto e = clipboard_failure(ClipboardOp::read_text)) return std::unexpected(*e);
  if (!clipboard_.text) return base::fail("the clipboard holds no text");
  return unicode::utf16_to_utf8(*clipboard_.text);
}

base::Status SimDesktop::set_text(std::string_view text, ClipboardExclusions exclusions) {
  std::lock_guard lock(mu_);
  if (auto r = open_clipboard(); !r) return r;
  if (auto e = clipboard_failure(ClipboardOp::set_text)) return std::unexpected(*e);
  // Converted before the clipboard is touched, so text that cannot be converted leaves the old
  // content in place.
  auto units = unicode::utf8_to_utf16(text);
  if (!units) return std::unexpected(units.error());
  clipboard_ = ClipboardData{};
  clipboard_.text = std::move(*units);
  // Each exclusion becomes a custom format of four zero bytes, so formats() then reports `other`
  // beside the text and snapshot() carries it along.
  const std::vector<std::uint8_t> zero(4, 0);
  if (exclusions.history) clipboard_.custom[std::string(clipboard_history_format)] = zero;
  if (exclusions.cloud) clipboard_.custom[std::string(cloud_clipboard_format)] = zero;
  return {};
}

base::Status SimDesktop::clear() {
  std::lock_guard lock(mu_);
  if (auto r = open_clipboard(); !r) return r;
  if (auto e = clipboard_failure(ClipboardOp::clear)) return std::unexpected(*e);
  clipboard_ = ClipboardData{};
  return {};
}

base::Result<std::vector<ClipboardFormat>> SimDesktop::formats() {
  std::lock_guard lock(mu_);
  if (auto r = open_clipboard(); !r) return std::unexpected(r.error());
  if (auto e = clipboard_failure(ClipboardOp::formats)) return std::unexpected(*e);
  std::vector<ClipboardFormat> out;
  if (clipboard_.text) out.push_back(ClipboardFormat::text);
  if (clipboard_.image) out.push_back(ClipboardFormat::image);
  if (!clipboard_.custom.empty()) out.push_back(ClipboardFormat::other);
  return out;
}

// The simulated clipboard's standard formats, named as the Windows numbers name them.
namespace {
constexpr std::string_view sim_text_format = "#13";   // Unicode text
constexpr std::string_view sim_image_format = "#8";   // device-independent bitmap
}  // namespace

base::Result<ClipboardSnapshot> SimDesktop::snapshot() {
  std::lock_guard lock(mu_);
  if (auto r = open_clipboard(); !r) return std::unexpected(r.error());
  if (auto e = clipboard_failure(ClipboardOp::snapshot)) return std::unexpected(*e);
  ClipboardSnapshot out;
  if (clipboard_.text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t u : *clipboard_.text) {
      // Low byte first, as restore reads it back: U+20AC is stored as AC 20. No terminating zero
      // is added.
      bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.items.push_back({std::string(sim_text_format), std::move(bytes)});
  }
  // The model keeps an image only as a flag, so its item has no data and restore needs just the
  // format name.
  if (clipboard_.image) out.items.push_back({std::string(sim_image_format), {}});
  for (const auto& [name, data] : clipboard_.custom) out.items.push_back({name, data});
  return out;
}

base::Status SimDesktop::restore(const ClipboardSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  if (auto r = open_clipboard(); !r) return r;
  if (auto e = clipboard_failure(ClipboardOp::restore)) return std::unexpected(*e);
  // Built on the side and moved in at the end, so the snapshot replaces the whole content. An
  // empty snapshot therefore leaves an empty clipboard.
  ClipboardData data;
  for (const auto& item : snapshot.items) {
    if (item.format == sim_text_format) {
      std::u16string text;
      // Takes whole pairs only: five bytes give two units and the last byte is dropped.
      for (std::size_t i = 0; i + 1 < item.data.size(); i += 2)
        text.push_back(static_cast<char16_t>(item.data[i] | (item.data[i + 1] << 8)));
      data.text = std::move(text);
    } else if (item.format == sim_image_format) {
      data.image = true;
    } else {
      data.custom[item.format] = item.data;
    }
  }
  clipboard_ = std::move(data);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Windows

SimDesktop::Win* SimDesktop::find(WindowHandle h) {
  auto it = windows_.find(static_cast<std::uint64_t>(h));
  return it == windows_.end() ? nullptr : it->second.get();
}

const SimDesktop::Win* SimDesktop::find(WindowHandle h) const {
  auto it = windows_.find(static_cast<std::uint64_t>(h));
  return it == windows_.end() ? nullptr : it->second.get();
}

SimDesktop::Win* SimDesktop::top_of(Win* w) {
  if (!w || w->parent == no_window) return w;
  return find(w->parent);
}

const SimDesktop::Win* SimDesktop::top_of(const Win* w) const {
  if (!w || w->parent == no_window) return w;
  return find(w->parent);
}

std::optional<WindowHandle> SimDesktop::foreground_window() const {
  std::lock_guard lock(mu_);
  if (foreground_ == no_window) return std::nullopt;
  return foreground_;
}

// A control reports the thread and process of its window, since add_control copied both.
std::optional<WindowThread> SimDesktop::window_thread(WindowHandle window) const {
  std::lock_guard lock(mu_);
  const Win* w = find(window);
  if (!w) return std::nullopt;
  return WindowThread{w->thread_id, w->pid};
}

std::optional<GuiThreadFocus> SimDesktop::gui_thread_focus(std::uint32_t thread_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [_, w] : windows_) {
    if (w->parent != no_window || w->thread_id != thread_id) continue;
    if (w->gui_info_fails) return std::nullopt;
    return GuiThreadFocus{w->focus != no_window ? w->focus : w->handle, w->handle};
  }
  return std::nullopt;
}

std::string SimDesktop::class_name(WindowHandle window) const {
  std::lock_guard lock(mu_);
  const Win* w = find(window);
  return w ? w->class_name : std::string();
}

std::string SimDesktop::title(WindowHandle window) const {
  std::lock_guard lock(mu_);
  const Win* w = find(window);
  return w ? w->title : std::string();
}

bool SimDesktop::is_visible(WindowHandle window) const {
  std::lock_guard lock(mu_);
  const Win* w = find(window);
  const Win* top = top_of(w);
  // Hiding a window hides its controls too, though their own flag stays set. Being minimized does
  // not count as hidden.
  return w && top && w->visible && top->visible;
}

bool SimDesktop::is_minimized(WindowHandle window) const {
  std::lock_guard lock(mu_);
  const Win* w = find(window);
  return w && w->minimized;
}

std::vector<WindowHandle> SimDesktop::top_level_windows() const {
  std::lock_guard lock(mu_);
  // Front window first, hidden and minimized ones included, so callers filter for themselves.
  return z_order_;
}

std::optional<std::string> SimDesktop::process_image_path(std::uint32_t pid) const {
  std::lock_guard lock(mu_);
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.queryable || it->second.image_path.empty()) return std::nullopt;
  return it->second.image_path;
}

// Needs no lock: own_pid_ is set in the constructor and not written again by the methods here.
std::uint32_t SimDesktop::current_process_id() const { return own_pid_; }

base::Status SimDesktop::send_paste(WindowHandle window, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    Win* w = find(window);
    if (!w) return base::fail(invalid_handle);
    if (!top_of(w)->hung) {
      // Success means that the message was delivered, not that text arrived: a control that
      // ignores the message gives the same answer.
      if (w->handles_paste_message) paste_into(*w);
      return {};
    }
  }
  // A window that does not answer keeps the sender waiting for the whole time-out.
  clock_->sleep_blocking(timeout);
  return base::fail("This operation returned because the timeout period expired. (os error 1460)");
}

base::Status SimDesktop::post_paste(WindowHandle window) {
  std::lock_guard lock(mu_);
  Win* w = find(window);
  if (!w) return base::fail(invalid_handle);
  Win* top = top_of(w);
  if (top->hung) {
    // Posting does not wait: a hung window takes the paste into its queue and the caller gets
    // success at once, where send_paste would time out.
    top->queued.push_back({true, {}});
  } else if (w->handles_paste_message) {
    paste_into(*w);
  }
  return {};
}

base::Status SimDesktop::show(WindowHandle window, ShowCommand command) {
  std::lock_guard lock(mu_);
  Win* w = find(window);
  if (!w) return base::fail(invalid_handle);
  switch (command) {
    case ShowCommand::hide:
      w->visible = false;
      // No other window moves up, so the foreground stays empty until something is activated.
      if (foreground_ == window) foreground_ = no_window;
      break;
    case ShowCommand::show_no_activate:
      w->visible = true;
      w->minimized = false;
      break;
    case ShowCommand::restore:
      w->visible = true;
      w->minimized = false;
      if (w->parent == no_window) {
        // Restoring a top-level window activates it without asking refuse_foreground_; for a
        // control only the flags change.
        foreground_ = window;
        std::erase(z_order_, window);
        z_order_.insert(z_order_.begin(), window);
      }
      break;
  }
  return {};
}

base::Status SimDesktop::show_async(WindowHandle window, ShowCommand command) { return show(window, command); }

bool SimDesktop::set_foreground(WindowHandle window) {
  std::lock_guard lock(mu_);
  Win* top = top_of(find(window));
  // A refusal changes neither the foreground nor the z-order.
  if (refuse_foreground_ || !top) return false;
  foreground_ = top->handle;
  std::erase(z_order_, top->handle);
  z_order_.insert(z_order_.begin(), top->handle);
  return true;
}

std::optional<Monitor> SimDesktop::monitor_for_window(WindowHandle window) const {
  std::lock_guard lock(mu_);
  const Win* w = find(window);
  if (!w || monitors_.empty()) return std::nullopt;
  const Monitor* best = &monitors_.front();
  // Starts below zero so that the first monitor is taken even with no overlap. On a tie the
  // earlier monitor stays.
  std::int64_t best_overlap = -1;
  for (const Monitor& m : monitors_) {
    if (auto o = overlap(m.area, w->rect); o > best_overlap) {
      best_overlap = o;
      best = &m;
    }
  }
  // A window off every monitor goes to the one with the nearest centre. With two 1920 wide
  // monitors side by side and a window centred at x = 4100 on the same height, the centres 960 and
  // 2880 are 3140 and 1220 away, so the second wins.
  if (best_overlap == 0) {
    for (const Monitor& m : monitors_) {
      if (distance2(m.area, w->rect) < distance2(best->area, w->rect)) best = &m;
    }
  }
  return *best;
}

std::vector<Monitor> SimDesktop::monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

}  // namespace morvane::platform::sim
