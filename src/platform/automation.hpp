#pragma once
// UI Automation as a small client interface: elements with their current properties and the
// patterns the record-system work uses, a walker over the control view, descendant searches by
// one property, the focused element and element comparison.
//
// Every property is a current (uncached) read and every call may fail: the answer is a Result
// whose error carries the description the failing call reported. An element or pattern is a
// move-only owner of one reference and releases it exactly once, when it is destroyed. A
// UiAutomation client and everything obtained through it belong to the thread that started it
// (COM's multithreaded apartment on Windows) and are used only there.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "platform/windows.hpp"

namespace morvane::platform {

// Control-type identifiers (UIA_*ControlTypeId). The range of defined types is first..last.
namespace control_type {
inline constexpr std::int32_t first = 50000;
inline constexpr std::int32_t button = 50000;
inline constexpr std::int32_t combo_box = 50003;
inline constexpr std::int32_t edit = 50004;
inline constexpr std::int32_t list = 50008;
inline constexpr std::int32_t list_item = 50007;
inline constexpr std::int32_t tab = 50018;
inline constexpr std::int32_t tab_item = 50019;
inline constexpr std::int32_t text = 50020;
inline constexpr std::int32_t tool_bar = 50021;
inline constexpr std::int32_t tree = 50023;
inline constexpr std::int32_t tree_item = 50024;
inline constexpr std::int32_t custom = 50025;
inline constexpr std::int32_t group = 50026;
inline constexpr std::int32_t document = 50030;
inline constexpr std::int32_t window = 50032;
inline constexpr std::int32_t pane = 50033;
inline constexpr std::int32_t last = 50040;
}  // namespace control_type

// Property identifiers usable in a search condition.
enum class AutomationProperty : std::int32_t {
  control_type = 30003,   // UIA_ControlTypePropertyId, an integer
  automation_id = 30011,  // UIA_AutomationIdPropertyId, a text
};

// "property equals value", the one kind of condition the searches take.
struct PropertyCondition {
  AutomationProperty property = AutomationProperty::control_type;
  std::variant<std::int32_t, std::string> value;

  static PropertyCondition control_type_is(std::int32_t type) { return {AutomationProperty::control_type, type}; }
  static PropertyCondition automation_id_is(std::string id) {
    return {AutomationProperty::automation_id, std::move(id)};
  }
};

// GetRuntimeId: equal ids (same length, same integers) name the same element.
using RuntimeId = std::vector<std::int32_t>;

class AutomationElement;
// An owned element reference; a null Element in a Result means "no such element".
using Element = std::unique_ptr<AutomationElement>;

class ValuePattern {
 public:
  virtual ~ValuePattern() = default;
  virtual base::Result<bool> is_read_only() const = 0;  // CurrentIsReadOnly
  virtual base::Result<std::string> value() const = 0;  // CurrentValue
  virtual base::Status set_value(std::string_view value) = 0;
};

class SelectionItemPattern {
 public:
  virtual ~SelectionItemPattern() = default;
  virtual base::Result<bool> is_selected() const = 0;  // CurrentIsSelected
  virtual base::Status select() = 0;
};

class InvokePattern {
 public:
  virtual ~InvokePattern() = default;
  virtual base::Status invoke() = 0;
};

class TextPattern {
 public:
  virtual ~TextPattern() = default;
  // DocumentRange, then GetText with no length limit.
  virtual base::Result<std::string> document_text() const = 0;
};

class AutomationElement {
 public:
  virtual ~AutomationElement() = default;

  virtual base::Result<std::int32_t> control_type() const = 0;  // CurrentControlType
  virtual base::Result<std::string> name() const = 0;           // CurrentName
  virtual base::Result<std::string> automation_id() const = 0;  // CurrentAutomationId
  virtual base::Result<std::string> class_name() const = 0;     // CurrentClassName
  virtual base::Result<bool> is_keyboard_focusable() const = 0;
  virtual base::Result<bool> is_enabled() const = 0;
  // CurrentLabeledBy: a null Element when no label element is named.
  virtual base::Result<Element> labeled_by() const = 0;
  virtual base::Result<std::uint32_t> process_id() const = 0;  // CurrentProcessId
  virtual base::Result<RuntimeId> runtime_id() const = 0;
  virtual base::Status set_focus() = 0;

  // GetCurrentPattern: a null pointer when the element does not support the pattern.
  virtual base::Result<std::unique_ptr<ValuePattern>> value_pattern() = 0;
  virtual base::Result<std::unique_ptr<SelectionItemPattern>> selection_item_pattern() = 0;
  virtual base::Result<std::unique_ptr<InvokePattern>> invoke_pattern() = 0;
  virtual base::Result<std::unique_ptr<TextPattern>> text_pattern() = 0;
};

// The control-view tree walker. A null Element means the walk has no further element there.
class TreeWalker {
 public:
  virtual ~TreeWalker() = default;
  virtual base::Result<Element> first_child(const AutomationElement& element) const = 0;
  virtual base::Result<Element> next_sibling(const AutomationElement& element) const = 0;
};

// The UI Automation client object of one thread.
class UiAutomation {
 public:
  virtual ~UiAutomation() = default;
  virtual base::Result<Element> element_from_handle(WindowHandle window) = 0;
  virtual base::Result<std::unique_ptr<TreeWalker>> control_view_walker() = 0;
  // GetFocusedElement: the element that has the keyboard focus on the desktop.
  virtual base::Result<Element> focused_element() = 0;
  virtual base::Result<bool> compare_elements(const AutomationElement& a, const AutomationElement& b) = 0;
  // FindAll / FindFirst over the descendants (TreeScope_Descendants) of `root`; FindFirst gives
  // a null Element when nothing matches.
  virtual base::Result<std::vector<Element>> find_all_descendants(const AutomationElement& root,
                                                                  const PropertyCondition& condition) = 0;
  virtual base::Result<Element> find_first_descendant(const AutomationElement& root,
                                                      const PropertyCondition& condition) = 0;
};

// The facility: starts UI Automation on the calling thread (on Windows COM in the multithreaded
// apartment, then the client object) and hands back that thread's client.
class Automation {
 public:
  virtual ~Automation() = default;
  virtual base::Result<std::unique_ptr<UiAutomation>> start() = 0;
};

}  // namespace morvane::platform
