#pragma once
// UI Automation on the simulated desktop: each top-level window has an element tree that tests
// build. Edit and Document elements can be backed by a control of the desktop, so a value set
// through the Value pattern, and text typed or pasted into the focused control, land in the same
// text buffer, and a test reads what arrived there. Tree and tab items select pages: an element
// can be shown only while a given item is selected, as a record system swaps its pages. Every
// call can be made to fail, calls can cost time on the desktop's clock (a slow, cross-process
// record system), the client belongs to the thread that started it, and the model counts the
// element references that are still held, so a test sees that each was released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/automation.hpp"
#include "platform/platform.hpp"
#include "platform/windows.hpp"

namespace morvane::platform::sim {

class SimDesktop;

using NodeId = std::uint64_t;
inline constexpr NodeId no_node = 0;

// One element as a test describes it.
struct SimElement {
  std::int32_t control_type = control_type::pane;
  std::string name{};
  std::string automation_id{};
  std::string class_name{};
  bool keyboard_focusable = false;
  bool enabled = true;
  // The Value pattern: none, writable or read-only.
  enum class Value : std::uint8_t { none, writable, read_only } value = Value::none;
  bool text_pattern = false;
  // The SelectionItem pattern (tree items, tab items) and its initial state.
  bool selectable = false;
  bool selected = false;
  bool invokable = false;
  // Backs the element with a desktop control of this class (its focus and text buffer).
  std::optional<std::string> control_class{};
  // The initial text (of the control when there is one).
  std::string text{};
  // SetValue answers success and changes nothing, as some owner-drawn fields do.
  bool ignores_set_value = false;
  // The Value and Text patterns report a change of the text only this long after it happened
  // (a field that updates its accessible value late).
  base::Duration reports_late{};
};

// The calls that can be made to fail, per element.
enum class SimCall : std::uint8_t {
  control_type,
  name,
  automation_id,
  class_name,
  keyboard_focusable,
  enabled,
  labeled_by,
  process_id,
  runtime_id,
  set_focus,
  value_pattern,
  is_read_only,
  value,
  set_value,
  selection_item_pattern,
  is_selected,
  select,
  invoke_pattern,
  invoke,
  text_pattern,
  text,
  first_child,   // the walker asked for this element's first child
  next_sibling,  // the walker asked for this element's next sibling
  compare,
  find,          // a search below this element
  all,           // every call of this element
};

// The calls of the client object that can be made to fail.
enum class SimClientCall : std::uint8_t { start, element_from_handle, control_view_walker, focused_element };

class SimAutomation final : public Automation, public std::enable_shared_from_this<SimAutomation> {
 public:
  // The error text of an element whose node was removed or whose page is not shown.
  static constexpr std::string_view not_available_text = "The element is not available. (0x80040201)";
  static constexpr std::string_view wrong_thread_text =
      "The application called an interface that was marshalled for a different thread. (0x8001010E)";

  // Call costs are slept on `clock`.
  explicit SimAutomation(std::shared_ptr<SimDesktop> desktop,
                         std::shared_ptr<base::Clock> clock = base::system_clock());
  ~SimAutomation() override;

  // Sets the automation member of a platform bundle. Must be owned by a shared_ptr.
  void fill(Platform& platform);

  // ---- building ----
  // The element of a top-level window (created on first use): control type Window, named by the
  // window's title.
  NodeId root(WindowHandle window);
  NodeId add(NodeId parent, SimElement element);
  // The element's CurrentLabeledBy.
  void set_labeled_by(NodeId element, NodeId label);
  // The element (and everything below it) is in the tree only while `item` is selected.
  void show_only_when_selected(NodeId element, NodeId item);
  // Removes an element with everything below it; references to them stop working.
  void remove(NodeId element);
  // `count` plain elements below `parent`, as nested groups of `fan_out` children each.
  void add_filler(NodeId parent, std::size_t count, std::size_t fan_out = 8);

  // ---- observing and acting as the user ----
  std::string text_of(NodeId element) const;
  void set_text_of(NodeId element, std::string_view text);
  bool is_selected(NodeId element) const;
  void select(NodeId item);  // as a click would
  WindowHandle control_of(NodeId element) const;
  // Element references handed out and not yet released.
  std::size_t live_elements() const;
  // Number of element calls made so far (every property, pattern and walker call).
  std::uint64_t calls() const;

  // ---- failures and costs ----
  void fail(NodeId element, SimCall call, std::string message = std::string(not_available_text));
  void fail_client(SimClientCall call, std::string message);
  void clear_failures();
  // Each element or walker call blocks its thread this long on the clock.
  void set_call_cost(base::Duration cost);
  // The call (SimCall::all: every call of the element) blocks its thread until release_hangs(),
  // as a record system that stopped answering does.
  void hang(NodeId element, SimCall call);
  void hang_client(SimClientCall call);
  // Lets the hanging calls go on (they answer as usual) and hangs no further call.
  void release_hangs();
  // Calls blocked in a hang now.
  std::size_t hanging_calls() const;
  // Blocks until a call hangs or `real_timeout` of real time passed; true when one hangs.
  bool wait_for_hanging_call(std::chrono::milliseconds real_timeout = std::chrono::seconds(5)) const;

  // ---- Automation ----
  base::Result<std::unique_ptr<UiAutomation>> start() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace morvane::platform::sim
