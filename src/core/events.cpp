#include "core/events.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/controller.hpp"

namespace morvane::core {

namespace {

std::string shortest_float_text(float level) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, level);
  (void)ec;  // 64 characters always hold a float
  return std::string(buf, end);
}

// The double whose shortest text is the float's shortest text, so the JSON writer (which writes
// doubles) writes exactly the digits a 32-bit reader needs and no more.
double level_as_double(float level) { return std::strtod(shortest_float_text(level).c_str(), nullptr); }

}  // namespace

std::string format_level(float level) {
  if (!std::isfinite(level)) return "null";
  return json::format_f64(level_as_double(level));
}

json::Value DictationStateEvent::to_json() const {
  json::Value v = json::Value::object();
  v.push("state", state);
  if (level) v.push("level", std::isfinite(*level) ? json::Value(level_as_double(*level)) : json::Value(nullptr));
  if (command) v.push("command", *command);
  if (message) v.push("message", *message);
  if (retryable) v.push("retryable", *retryable);
  return v;
}

std::string DictationStateEvent::to_compact() const { return json::to_compact(to_json()); }

json::Value TranscriptEvent::to_json() const {
  json::Value v = json::Value::object();
  v.push("partial", partial);
  return v;
}

void emit_dictation_state(DictationController& controller, const DictationStateEvent& event) {
  emit_dictation_state_if(controller, event, {});
}

void emit_dictation_state_if(DictationController& controller, const DictationStateEvent& event,
                             const std::function<bool()>& still_wanted) {
  std::lock_guard lock(controller.state_emit_mu);
  if (still_wanted && !still_wanted()) return;
  (void)controller.app.emit(dictation_state_event, event.to_json());
  bool visible = true;
  if (event.state == "listening") {
    visible = controller.active.load();
  } else if (event.state == "idle") {
    visible = controller.learn_overlay.load();
  }
  set_overlay_visible(controller, visible);
}

void emit_transcript(DictationController& controller, const TranscriptEvent& event) {
  (void)controller.app.emit(dictation_transcript_event, event.to_json());
}

void set_overlay_visible(DictationController& controller, bool visible) {
  if (controller.overlay_visible.exchange(visible) == visible) return;
  auto window = overlay_window(controller.app);
  if (!window) return;
  // The framework's windows do not hand out a native handle, so the framework's own show and
  // hide are used; the overlay window is created unfocusable, so showing it never takes the
  // keyboard focus. The host carries the request out on its own thread.
  if (visible) {
    (void)window->show();
  } else {
    (void)window->hide();
  }
}

std::optional<framework::Window> overlay_window(const framework::AppHandle& app) { return app.get_window(overlay_label); }

}  // namespace morvane::core
