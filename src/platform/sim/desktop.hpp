#pragma once
// The simulated desktop: a small but real model of what the Windows parts of the system touch.
// Processes own top-level windows; windows hold child controls; one top-level window is in the
// foreground and each has a focused control with a text buffer. Key events that enter the
// system go first to the installed low-level hook stand-in, then to the focused control, which
// reacts as an edit control would: characters, Backspace, Tab, Return, Ctrl+V from the
// clipboard, and WM_PASTE. The clipboard holds text, an image and custom formats. Windows can
// hang and calls can fail on request. Tests assert on what arrived in a control and on what the
// clipboard holds, not on calls made.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "platform/platform.hpp"
#include "platform/windows.hpp"

namespace morvane::platform::sim {

enum class SimMouseButton : std::uint8_t { left, right, middle, x1, x2 };
struct SimMouseEvent {
  SimMouseButton button = SimMouseButton::left;
  bool up = false;
  friend bool operator==(const SimMouseEvent&, const SimMouseEvent&) = default;
};

// One keyboard or mouse event entering the system, as a low-level hook would see it.
struct SimInputEvent {
  std::variant<KeyEvent, SimMouseEvent> event;
  std::uintptr_t extra_info = 0;  // synthetic_input_marker on everything sent through Input
  bool injected = false;          // LLKHF_INJECTED / LLMHF_INJECTED
};

// The low-level hook stand-in: sees every event before any window does. Returning true swallows
// the event (the hook procedure returned non-zero); false passes it on. It runs on the thread
// that submitted the event, outside the desktop's lock, so it may call back into the desktop.
using PreDispatch = std::function<bool(const SimInputEvent&)>;

struct NewWindow {
  std::string title{};
  std::string class_name{};
  Rect rect{100, 100, 800, 600};
  bool visible = true;
};

// How a control reacts; the defaults follow the class name like the real controls do.
struct NewControl {
  std::string class_name = "Edit";
  // nullopt: only Edit, RichEdit* and *TextBox* classes act on WM_PASTE.
  std::optional<bool> handles_paste_message{};
  bool handles_ctrl_v = true;
};

// The clipboard operations that can be made to fail.
enum class ClipboardOp : std::uint8_t { read_text, set_text, clear, formats, snapshot, restore };

class SimDesktop : public Input,
                   public Clipboard,
                   public Windows,
                   public std::enable_shared_from_this<SimDesktop> {
 public:
  // Waits the desktop performs (a hung window's time-out, clipboard retries) go through `clock`.
  explicit SimDesktop(std::shared_ptr<base::Clock> clock = base::system_clock());
  ~SimDesktop() override;

  // Fills the input, clipboard and windows members of a platform bundle with this desktop.
  // The desktop must be owned by a shared_ptr.
  void fill(Platform& platform);

  // ---- building the model ----
  // A process with its executable's full path; `queryable` false: it cannot be opened with
  // limited query rights. Returns its pid.
  std::uint32_t add_process(std::string image_path, bool queryable = true);
  // A top-level window of a process (its own GUI thread). It starts without a focused control.
  WindowHandle add_window(std::uint32_t pid, NewWindow desc);
  // A child control of a top-level window; the first control added gets the window's focus.
  WindowHandle add_control(WindowHandle window, NewControl desc = {});
  // Brings a top-level window (or the window of a control, focusing that control) to the front.
  void focus(WindowHandle window_or_control);
  // No window in the foreground (the desktop itself).
  void clear_foreground();
  // The focused control of a top-level window; no_window: the window itself has the focus.
  void set_focused_control(WindowHandle window, WindowHandle control);
  void close_window(WindowHandle window);
  void set_minimized(WindowHandle window, bool minimized);
  void set_title(WindowHandle window, std::string title);
  // A hung window answers no message: WM_PASTE waits for the whole time-out, and key input
  // queues until it is un-hung.
  void set_hung(WindowHandle window, bool hung);
  // GetGUIThreadInfo fails for the thread of this window.
  void fail_gui_thread_info(WindowHandle window, bool fail = true);
  // SetForegroundWindow is refused.
  void refuse_foreground(bool refuse);
  // Runs `action` (outside the desktop's lock) right after the `batches`-th batch of synthesised
  // keys from now has been delivered (1: after the next one): a notification that takes the
  // foreground, a window that closes.
  void after_keys(int batches, std::function<void()> action);
  void steal_foreground_after_keys(int batches, WindowHandle thief);
  void set_monitors(std::vector<Monitor> monitors);
  void set_rect(WindowHandle window, Rect rect);

  // ---- observing the model ----
  std::string text_of(WindowHandle window) const;
  void set_text_of(WindowHandle window, std::string_view text);
  WindowHandle focused_control() const;  // of the foreground window; no_window when none
  // Every batch that went through send_keys, in order (batches that failed are not kept).
  std::vector<std::vector<KeyEvent>> sent_batches() const;
  void clear_sent_batches();
  // Keys currently held down (virtual-key codes).
  std::vector<std::uint16_t> keys_down() const;

  // ---- clipboard, as other programs and tests see it ----
  std::optional<std::string> clipboard_text() const;
  bool clipboard_has_image() const;
  void put_clipboard_text(std::string_view text);  // a plain copy by another program
  void put_clipboard_image();                      // replaces everything with an image
  void put_clipboard_custom(std::string name, std::vector<std::uint8_t> data);  // added beside
  std::optional<std::vector<std::uint8_t>> clipboard_custom(std::string_view name) const;
  // Another program holds the clipboard open for the next `opens` open attempts.
  void hold_clipboard(int opens);
  // The next `times` calls of `op` fail with `message` (times < 0: until cleared).
  void fail_clipboard(ClipboardOp op, std::string message, int times = -1);

  // ---- input ----
  // Key events matching `matches` make send_keys fail with `message` (nothing of the batch is
  // delivered); `times` < 0: until cleared. `matches` runs under the desktop's lock and must not
  // call back into the desktop.
  void fail_keys(std::function<bool(const KeyEvent&)> matches, std::string message, int times = -1);
  void clear_failures();
  // The single entry point of keyboard and mouse input: offered to the pre-dispatch hook first,
  // then applied to the focused control. Returns whether it reached the desktop (not swallowed).
  bool submit_input(const SimInputEvent& event);
  // A key press or release by the user (not injected, extra-info 0).
  bool user_key(Key key, bool up);
  bool user_mouse(SimMouseButton button, bool up);
  // Installs (or, with an empty function, removes) the low-level hook stand-in. Default: none.
  void set_pre_dispatch(PreDispatch hook);

  // ---- Input ----
  base::Status send_keys(std::span<const KeyEvent> events) override;
  std::optional<Key> key_for_char(char32_t c) const override;

  // ---- Clipboard ----
  base::Result<std::string> text() override;
  base::Status set_text(std::string_view text, ClipboardExclusions exclusions = {}) override;
  base::Status clear() override;
  base::Result<std::vector<ClipboardFormat>> formats() override;
  base::Result<ClipboardSnapshot> snapshot() override;
  base::Status restore(const ClipboardSnapshot& snapshot) override;

  // ---- Windows ----
  std::optional<WindowHandle> foreground_window() const override;
  std::optional<WindowThread> window_thread(WindowHandle window) const override;
  std::optional<GuiThreadFocus> gui_thread_focus(std::uint32_t thread_id) const override;
  std::string class_name(WindowHandle window) const override;
  std::string title(WindowHandle window) const override;
  bool is_visible(WindowHandle window) const override;
  bool is_minimized(WindowHandle window) const override;
  std::vector<WindowHandle> top_level_windows() const override;
  std::optional<std::string> process_image_path(std::uint32_t pid) const override;
  std::uint32_t current_process_id() const override;
  base::Status send_paste(WindowHandle window, std::chrono::milliseconds timeout) override;
  base::Status post_paste(WindowHandle window) override;
  base::Status show(WindowHandle window, ShowCommand command) override;
  base::Status show_async(WindowHandle window, ShowCommand command) override;
  bool set_foreground(WindowHandle window) override;
  std::optional<Monitor> monitor_for_window(WindowHandle window) const override;
  std::vector<Monitor> monitors() const override;

  // How many open attempts a clipboard operation makes before giving up.
  static constexpr int clipboard_open_attempts = 5;

 private:
  struct Win;
  struct Process;
  struct ClipboardData {
    std::optional<std::u16string> text;
    bool image = false;
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> custom;
  };
  struct KeyFailure {
    std::function<bool(const KeyEvent&)> matches;
    std::string message;
    int times;
  };
  struct ClipboardFailure {
    ClipboardOp op;
    std::string message;
    int times;
  };

  Win* find(WindowHandle h);
  const Win* find(WindowHandle h) const;
  Win* top_of(Win* w);
  const Win* top_of(const Win* w) const;
  Win* focus_target();
  void apply_key(const KeyEvent& e);
  void apply_to(Win& target, const KeyEvent& e);
  void paste_into(Win& target);
  base::Status open_clipboard();  // with the lock held
  std::optional<base::Error> clipboard_failure(ClipboardOp op);

  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<Win>> windows_;
  std::vector<WindowHandle> z_order_;  // top-level windows, front first
  std::map<std::uint32_t, Process> processes_;
  std::uint64_t next_handle_ = 0x10010;
  std::uint32_t next_pid_ = 4100;
  std::uint32_t next_thread_ = 7200;
  std::uint32_t own_pid_ = 0;
  WindowHandle foreground_ = no_window;
  bool refuse_foreground_ = false;
  int after_batches_ = 0;
  std::function<void()> after_action_;
  std::vector<Monitor> monitors_;
  ClipboardData clipboard_;
  int clipboard_held_for_ = 0;
  std::vector<KeyFailure> key_failures_;
  std::vector<ClipboardFailure> clipboard_failures_;
  std::vector<std::vector<KeyEvent>> sent_;
  std::vector<std::uint16_t> down_;
  PreDispatch pre_dispatch_;
};

}  // namespace morvane::platform::sim
