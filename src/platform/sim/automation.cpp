/*
 * Models a UI Automation tree in memory so that client code can be run against scripted windows,
 * delays, errors and hangs. A test builds nodes through SimAutomation, while start() hands out a
 * client whose walkers, elements and patterns refer back to the same shared State by node id.
 * Element, pattern and walker calls pass through Handle::call, which charges the cost, may hang,
 * checks thread and presence, applies injected failures and only then runs the operation. State's
 * mutex guards the tree and stays held while an operation runs, so code inside one uses State's
 * own helpers and not SimAutomation's locking methods. Windows, titles, focus and control text
 * live in the desktop, which is called with the model's lock held.
 */
#include "platform/sim/automation.hpp"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>
#include <utility>

#include "platform/sim/desktop.hpp"

namespace morvane::platform::sim {

namespace {

constexpr std::string_view invalid_window_text = "The parameter is incorrect. (0x80070057)";
// Setting a disabled or read-only value reports this, as do selecting and invoking a disabled
// element. Focusing a disabled element reports invalid_operation_text instead.
constexpr std::string_view not_enabled_text = "The element is not enabled. (0x80040200)";
constexpr std::string_view invalid_operation_text = "The operation is not valid for the object's state. (0x80131509)";
constexpr std::string_view foreign_element_text = "The element belongs to another UI Automation client.";
constexpr std::string_view no_focus_text = "No element has the keyboard focus.";

// The containers inside which one selectable item at a time is selected.
bool is_selection_container(std::int32_t type) {
  return type == control_type::tree || type == control_type::tab || type == control_type::list;
}

}  // namespace

// One element of the tree. Links to other nodes are ids and not pointers, so a link to a removed
// node simply fails to resolve.
struct Node {
  NodeId parent = no_node;
  std::vector<NodeId> children;
  // Copied from the parent when the node is added, so presence and process checks need no walk up
  // to the root.
  WindowHandle window = no_window;
  SimElement props;
  // When set, the desktop's control holds the text and the keyboard focus, and props.text is no
  // longer read.
  WindowHandle control = no_window;
  NodeId labeled_by = no_node;
  // When set, this node and everything below it are present only while the named item is selected.
  NodeId page_item = no_node;
  bool root = false;
  // Injected error texts by call. An entry for SimCall::all covers the calls that have no entry of
  // their own.
  std::map<SimCall, std::string> failures;
  // For a field that reports late: the text last reported, and the text seen changing and when.
  std::string reported;
  std::string seen;
  base::SteadyTime seen_at{};
};

// Shared by the SimAutomation and everything its clients hand out, so elements that outlive the
// SimAutomation still have a valid model. The mutex guards the mutable members except the two
// atomics.
struct SimAutomation::State {
  std::shared_ptr<SimDesktop> desktop;
  std::shared_ptr<base::Clock> clock;
  mutable std::mutex mu;
  std::map<NodeId, Node> nodes;
  // One root per window, made on first use and dropped when that root is removed.
  std::map<WindowHandle, NodeId> roots;
  // Only ever grows, so the id of a removed node does not come to mean another element.
  NodeId next = 1;
  std::map<SimClientCall, std::string> client_failures;
  base::Duration cost{};
  // Counts element references only, not patterns or walkers. It is atomic because references are
  // created with the lock held and may be destroyed without it.
  std::atomic<std::size_t> live{0};
  std::atomic<std::uint64_t> calls{0};
  // The focused element that has no desktop control behind it. The desktop cannot know of such an
  // element, so the model remembers it here.
  NodeId focused_unbound = no_node;
  std::set<std::pair<NodeId, SimCall>> hangs;
  std::set<SimClientCall> client_hangs;
  mutable std::condition_variable hang_cv;
  std::size_t hanging = 0;
  // Counts releases instead of flagging one, so a caller can tell a release after it began waiting
  // from an earlier one.
  std::uint64_t releases = 0;

  // With the lock held: blocks while the call is to hang, until release_hangs().
  void hang_if_asked(std::unique_lock<std::mutex>& lock, bool asked) {
    if (!asked) return;
    // The count is noted before waiting. If it is 3 here, the caller leaves once it reads 4, even
    // if the same call has been told to hang again by then.
    const std::uint64_t release = releases;
    ++hanging;
    // Wakes wait_for_hanging_call, which shares this condition variable. Other hanging callers
    // wake too, find the count unchanged and go on waiting.
    hang_cv.notify_all();
    // The wait gives up the lock, so the tree may change meanwhile. Callers must look up nodes
    // after this returns, not before.
    hang_cv.wait(lock, [&] { return releases != release; });
    --hanging;
  }
  bool hangs_call(NodeId id, SimCall call) const {
    return hangs.contains({id, call}) || hangs.contains({id, SimCall::all});
  }

  // ---- with the lock held ----
  NodeId root_locked(WindowHandle window) {
    // Returns the existing root so that repeated lookups of a window give the same id, and hence
    // equal elements. The window is not checked against the desktop here.
    if (auto it = roots.find(window); it != roots.end()) return it->second;
    const NodeId id = next++;
    Node n;
    n.window = window;
    n.root = true;
    n.props.control_type = control_type::window;
    n.props.keyboard_focusable = true;
    nodes[id] = std::move(n);
    roots[window] = id;
    return id;
  }

  // The pointer stays valid while other nodes are inserted, as std::map does not move its entries,
  // but not past the removal of this node or the release of the lock.
  Node* node(NodeId id) {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
  }

  // In the tree: not removed, and every page on the way up is shown.
  bool available(NodeId id) {
    // Checks the node itself and then each ancestor. A missing ancestor, a removed page item or an
    // unselected one hides the whole branch; the item's own visibility is not examined.
    for (NodeId at = id; at != no_node;) {
      const Node* n = node(at);
      if (!n) return false;
      if (n->page_item != no_node) {
        const Node* item = node(n->page_item);
        if (!item || !item->props.selected) return false;
      }
      at = n->parent;
    }
    return true;
  }

  // An error set for the specific call wins over one set for SimCall::all.
  std::optional<base::Error> failure(const Node& n, SimCall call) {
    if (auto it = n.failures.find(call); it != n.failures.end()) return base::Error(it->second);
    if (auto it = n.failures.find(SimCall::all); it != n.failures.end()) return base::Error(it->second);
    return std::nullopt;
  }

  std::string name_of(const Node& n) const {
    // An unnamed root takes the window's title at the time of the call, so later title changes
    // show through.
    if (n.root && n.props.name.empty()) return desktop->title(n.window);
    return n.props.name;
  }

  std::string text_locked(const Node& n) const {
    if (n.control != no_window) return desktop->text_of(n.control);
    return n.props.text;
  }

  // The text as the Value and Text patterns report it.
  std::string reported_locked(Node& n) const {
    // The delay runs from the read that first notices a change, not from the write. With a delay
    // of 500 ms, a write at 0 first read at 200 still gives the old text, and the new text appears
    // to reads from 700 on. Another change noticed in between starts the wait again.
    std::string actual = text_locked(n);
    if (n.props.reports_late <= base::Duration::zero()) return actual;
    const base::SteadyTime now = clock->now();
    if (actual != n.seen) {
      n.seen = std::move(actual);
      n.seen_at = now;
    }
    if (now - n.seen_at >= n.props.reports_late) n.reported = n.seen;
    return n.reported;
  }

  void set_text_locked(Node& n, std::string_view text) {
    if (n.control != no_window) {
      desktop->set_text_of(n.control, text);
    } else {
      n.props.text = std::string(text);
    }
  }

  // Makes `id` the only selected item within its nearest selection container, or within the window
  // if it has none. An unknown id changes nothing.
  void select_locked(NodeId id) {
    NodeId anchor = id;
    for (const Node* n = node(id); n && n->parent != no_node;) {
      anchor = n->parent;
      const Node* p = node(n->parent);
      // Stops with anchor on the container or root just reached. For a tree holding item A, which
      // holds item B, selecting B climbs past A to the tree, so A and its siblings are cleared as
      // well.
      if (!p || is_selection_container(p->props.control_type) || p->root) break;
      n = p;
    }
    std::vector<NodeId> stack{anchor};
    while (!stack.empty()) {
      Node* n = node(stack.back());
      stack.pop_back();
      if (!n) continue;
      if (n->props.selectable) n->props.selected = false;
      // Walks the raw child lists, not the visible ones, so items on hidden pages lose their
      // selection too.
      stack.insert(stack.end(), n->children.begin(), n->children.end());
    }
    // Set last, because the sweep above also clears the chosen item.
    if (Node* n = node(id)) n->props.selected = true;
  }

  std::vector<NodeId> visible_children(const Node& n) {
    std::vector<NodeId> out;
    for (NodeId c : n.children) {
      if (available(c)) out.push_back(c);
    }
    return out;
  }

  static bool matches(const Node& n, const PropertyCondition& cond) {
    // A condition whose value holds the wrong type matches nothing. Any property other than the
    // control type is compared with the automation id.
    if (cond.property == AutomationProperty::control_type) {
      const auto* v = std::get_if<std::int32_t>(&cond.value);
      return v && n.props.control_type == *v;
    }
    const auto* v = std::get_if<std::string>(&cond.value);
    return v && n.props.automation_id == *v;
  }

  // The visible descendants of `id` in pre-order.
  std::vector<NodeId> descendants(NodeId id) {
    std::vector<NodeId> out;
    std::vector<NodeId> stack;
    if (const Node* n = node(id)) {
      auto kids = visible_children(*n);
      // Children are pushed in reverse so that the first is popped first. If the start has
      // children 2 and 5, and 2 has child 3, the result is 2, 3, 5. The start itself is left out.
      stack.assign(kids.rbegin(), kids.rend());
    }
    while (!stack.empty()) {
      const NodeId at = stack.back();
      stack.pop_back();
      out.push_back(at);
      if (const Node* n = node(at)) {
        auto kids = visible_children(*n);
        stack.insert(stack.end(), kids.rbegin(), kids.rend());
      }
    }
    return out;
  }
};

namespace {

using State = SimAutomation::State;

// What element references and patterns share: the model, the node and the owning thread. Each
// call pays the configured cost, then checks thread, presence and injected failures.
class Handle {
 public:
  Handle(std::shared_ptr<State> s, NodeId id, std::thread::id owner) : s_(std::move(s)), id_(id), owner_(owner) {}

  // Runs `body` on the node with the lock held and returns its result, or the first error met. The
  // order matters: the hang comes before the node lookup because waiting releases the lock, and a
  // call can therefore hang even on a removed element or the wrong thread.
  template <class F>
  auto call(SimCall what, F&& body) const -> decltype(body(std::declval<Node&>())) {
    pay();
    std::unique_lock lock(s_->mu);
    s_->hang_if_asked(lock, s_->hangs_call(id_, what));
    if (std::this_thread::get_id() != owner_) return base::fail(std::string(SimAutomation::wrong_thread_text));
    Node* n = s_->node(id_);
    // An element of a window that was closed is gone with it.
    if (!n || !s_->available(id_) || !s_->desktop->window_thread(n->window)) {
      return base::fail(std::string(SimAutomation::not_available_text));
    }
    // Injected failures come after the presence check, so a removed or hidden element reports that
    // it is not available whatever error was set on it.
    if (auto err = s_->failure(*n, what)) return base::fail(std::move(*err));
    return body(*n);
  }

  // Must be called without the lock, which it takes itself. The cost is copied out and slept off
  // unlocked so that other threads can use the model meanwhile. The call is counted even if it
  // then fails.
  void pay() const {
    base::Duration cost;
    {
      std::lock_guard lock(s_->mu);
      cost = s_->cost;
    }
    s_->calls.fetch_add(1, std::memory_order_relaxed);
    if (cost > base::Duration::zero()) s_->clock->sleep_blocking(cost);
  }

  const std::shared_ptr<State>& state() const { return s_; }
  NodeId id() const { return id_; }
  std::thread::id owner() const { return owner_; }

 protected:
  std::shared_ptr<State> s_;
  NodeId id_;
  std::thread::id owner_;
};

// Declared ahead of SimElementRef because labeled_by needs it. It runs with the lock held, so
// creating a reference must not take the lock.
Element make_element(const std::shared_ptr<State>& s, NodeId id, std::thread::id owner);

// Like the other patterns, it keeps the node id and repeats all checks on each call, so a pattern
// obtained earlier fails once its element is hidden or removed.
class SimValuePattern final : public ValuePattern, Handle {
 public:
  using Handle::Handle;
  base::Result<bool> is_read_only() const override {
    return call(SimCall::is_read_only,
                [](Node& n) -> base::Result<bool> { return n.props.value == SimElement::Value::read_only; });
  }
  base::Result<std::string> value() const override {
    return call(SimCall::value, [&](Node& n) -> base::Result<std::string> { return s_->reported_locked(n); });
  }
  base::Status set_value(std::string_view value) override {
    return call(SimCall::set_value, [&](Node& n) -> base::Status {
      if (!n.props.enabled || n.props.value == SimElement::Value::read_only) {
        return base::fail(std::string(not_enabled_text));
      }
      // A field that ignores writes still reports success, so only reading the text back reveals
      // that nothing changed.
      if (!n.props.ignores_set_value) s_->set_text_locked(n, value);
      return {};
    });
  }
};

// Selection is changed through select_locked, so choosing an item can show one page and hide
// another at once.
class SimSelectionItemPattern final : public SelectionItemPattern, Handle {
 public:
  using Handle::Handle;
  base::Result<bool> is_selected() const override {
    return call(SimCall::is_selected, [](Node& n) -> base::Result<bool> { return n.props.selected; });
  }
  base::Status select() override {
    return call(SimCall::select, [&](Node& n) -> base::Status {
      if (!n.props.enabled) return base::fail(std::string(not_enabled_text));
      s_->select_locked(id_);
      return {};
    });
  }
};

// Invoking has no effect of its own in the model beyond selecting a selectable item.
class SimInvokePattern final : public InvokePattern, Handle {
 public:
  using Handle::Handle;
  base::Status invoke() override {
    return call(SimCall::invoke, [&](Node& n) -> base::Status {
      if (!n.props.enabled) return base::fail(std::string(not_enabled_text));
      // A click on an item selects it, as tree and tab items do.
      if (n.props.selectable) s_->select_locked(id_);
      return {};
    });
  }
};

// Reads the same delayed text as the value pattern, but under its own SimCall, so the two can be
// made to fail or hang separately.
class SimTextPattern final : public TextPattern, Handle {
 public:
  using Handle::Handle;
  base::Result<std::string> document_text() const override {
    return call(SimCall::text, [&](Node& n) -> base::Result<std::string> { return s_->reported_locked(n); });
  }
};

// Derives publicly from Handle, unlike the patterns, because walkers and clients reach the model,
// the id and call() through a reference they are given.
class SimElementRef final : public AutomationElement, public Handle {
 public:
  SimElementRef(std::shared_ptr<State> s, NodeId id, std::thread::id owner) : Handle(std::move(s), id, owner) {
    s_->live.fetch_add(1);
  }
  ~SimElementRef() override { s_->live.fetch_sub(1); }
  // A copy would be destroyed without having been counted, which would upset the live count.
  SimElementRef(const SimElementRef&) = delete;
  SimElementRef& operator=(const SimElementRef&) = delete;

  base::Result<std::int32_t> control_type() const override {
    return call(SimCall::control_type, [](Node& n) -> base::Result<std::int32_t> { return n.props.control_type; });
  }
  base::Result<std::string> name() const override {
    return call(SimCall::name, [&](Node& n) -> base::Result<std::string> { return s_->name_of(n); });
  }
  base::Result<std::string> automation_id() const override {
    return call(SimCall::automation_id, [](Node& n) -> base::Result<std::string> { return n.props.automation_id; });
  }
  base::Result<std::string> class_name() const override {
    return call(SimCall::class_name, [](Node& n) -> base::Result<std::string> { return n.props.class_name; });
  }
  base::Result<bool> is_keyboard_focusable() const override {
    return call(SimCall::keyboard_focusable, [](Node& n) -> base::Result<bool> { return n.props.keyboard_focusable; });
  }
  base::Result<bool> is_enabled() const override {
    return call(SimCall::enabled, [](Node& n) -> base::Result<bool> { return n.props.enabled; });
  }
  base::Result<Element> labeled_by() const override {
    return call(SimCall::labeled_by, [&](Node& n) -> base::Result<Element> {
      // No label, a removed label and a label on a hidden page all give an empty element and not
      // an error.
      if (n.labeled_by == no_node || !s_->available(n.labeled_by)) return Element{};
      return make_element(s_, n.labeled_by, owner_);
    });
  }
  base::Result<std::uint32_t> process_id() const override {
    return call(SimCall::process_id, [&](Node& n) -> base::Result<std::uint32_t> {
      auto thread = s_->desktop->window_thread(n.window);
      // Asked again although call() has just checked it, because the desktop is not guarded by
      // this lock and the window may have closed in between.
      if (!thread) return base::fail(std::string(SimAutomation::not_available_text));
      return thread->process_id;
    });
  }
  base::Result<RuntimeId> runtime_id() const override {
    return call(SimCall::runtime_id, [&](Node&) -> base::Result<RuntimeId> {
      // The id is split into its upper and lower 32 bits, so node 7 gives {42, 0, 7}. Ids are not
      // reused, so different nodes get different values.
      return RuntimeId{42, static_cast<std::int32_t>(id_ >> 32), static_cast<std::int32_t>(id_ & 0xffffffffu)};
    });
  }
  base::Status set_focus() override {
    return call(SimCall::set_focus, [&](Node& n) -> base::Status {
      if (!n.props.keyboard_focusable || !n.props.enabled) return base::fail(std::string(invalid_operation_text));
      if (n.control != no_window) {
        s_->desktop->focus(n.control);
        // Cleared so that an unbound element focused earlier is not taken for the focus later.
        s_->focused_unbound = no_node;
      } else {
        s_->desktop->focus(n.window);
        // The window's focused control is cleared because focused_element considers
        // focused_unbound only when the desktop reports no focused control.
        s_->desktop->set_focused_control(n.window, no_window);
        s_->focused_unbound = n.root ? no_node : id_;
      }
      return {};
    });
  }
  // An element without the pattern gives success with a null pointer; an error means that the call
  // itself failed. The other pattern getters do the same.
  base::Result<std::unique_ptr<ValuePattern>> value_pattern() override {
    return call(SimCall::value_pattern, [&](Node& n) -> base::Result<std::unique_ptr<ValuePattern>> {
      if (n.props.value == SimElement::Value::none) return std::unique_ptr<ValuePattern>{};
      return std::make_unique<SimValuePattern>(s_, id_, owner_);
    });
  }
  base::Result<std::unique_ptr<SelectionItemPattern>> selection_item_pattern() override {
    return call(SimCall::selection_item_pattern, [&](Node& n) -> base::Result<std::unique_ptr<SelectionItemPattern>> {
      if (!n.props.selectable) return std::unique_ptr<SelectionItemPattern>{};
      return std::make_unique<SimSelectionItemPattern>(s_, id_, owner_);
    });
  }
  base::Result<std::unique_ptr<InvokePattern>> invoke_pattern() override {
    return call(SimCall::invoke_pattern, [&](Node& n) -> base::Result<std::unique_ptr<InvokePattern>> {
      if (!n.props.invokable) return std::unique_ptr<InvokePattern>{};
      return std::make_unique<SimInvokePattern>(s_, id_, owner_);
    });
  }
  base::Result<std::unique_ptr<TextPattern>> text_pattern() override {
    return call(SimCall::text_pattern, [&](Node& n) -> base::Result<std::unique_ptr<TextPattern>> {
      if (!n.props.text_pattern) return std::unique_ptr<TextPattern>{};
      return std::make_unique<SimTextPattern>(s_, id_, owner_);
    });
  }
};

Element make_element(const std::shared_ptr<State>& s, NodeId id, std::thread::id owner) {
  return std::make_unique<SimElementRef>(s, id, owner);
}

// An element of this model used by this thread's client, or why not.
base::Result<const SimElementRef*> ours(const std::shared_ptr<State>& s, const AutomationElement& e) {
  // Checks only that the element is of this model. Its thread is checked later by call(), and an
  // element from another client of the same model is accepted.
  const auto* ref = dynamic_cast<const SimElementRef*>(&e);
  if (!ref || ref->state() != s) return base::fail(std::string(foreign_element_text));
  return ref;
}

// Each step goes through the given element's call(), so that element's costs, failures and hangs
// apply. The elements returned belong to the walker's thread.
class SimWalker final : public TreeWalker {
 public:
  SimWalker(std::shared_ptr<State> s, std::thread::id owner) : s_(std::move(s)), owner_(owner) {}

  base::Result<Element> first_child(const AutomationElement& element) const override {
    auto ref = ours(s_, element);
    if (!ref) return std::unexpected(ref.error());
    return (*ref)->call(SimCall::first_child, [&](Node& n) -> base::Result<Element> {
      auto kids = s_->visible_children(n);
      if (kids.empty()) return Element{};
      return make_element(s_, kids.front(), owner_);
    });
  }

  base::Result<Element> next_sibling(const AutomationElement& element) const override {
    auto ref = ours(s_, element);
    if (!ref) return std::unexpected(ref.error());
    const NodeId self = (*ref)->id();
    return (*ref)->call(SimCall::next_sibling, [&](Node& n) -> base::Result<Element> {
      // Windows are not linked to each other, so a root has no siblings.
      if (n.root) return Element{};
      const Node* parent = s_->node(n.parent);
      if (!parent) return Element{};
      const auto& kids = parent->children;
      auto it = std::find(kids.begin(), kids.end(), self);
      if (it == kids.end()) return Element{};
      // Searches the full child list and skips hidden nodes on the way. With children 2, 3, 4 and
      // 3 on an unselected page, the sibling after 2 is 4.
      while (++it != kids.end()) {
        if (s_->available(*it)) return make_element(s_, *it, owner_);
      }
      return Element{};
    });
  }

 private:
  std::shared_ptr<State> s_;
  std::thread::id owner_;
};

// Bound to the thread that constructs it, which is the one calling start(). Its direct lookups
// lock the model themselves and add neither cost nor call count; searches and comparisons go
// through an element's call() and do.
class SimClient final : public UiAutomation {
 public:
  explicit SimClient(std::shared_ptr<State> s) : s_(std::move(s)), owner_(std::this_thread::get_id()) {}

  base::Result<Element> element_from_handle(WindowHandle window) override {
    std::unique_lock lock(s_->mu);
    s_->hang_if_asked(lock, s_->client_hangs.contains(SimClientCall::element_from_handle));
    if (auto err = check(SimClientCall::element_from_handle)) return base::fail(std::move(*err));
    // Checked before root_locked, which would otherwise create a root for a handle the desktop
    // does not know.
    if (!s_->desktop->window_thread(window)) return base::fail(std::string(invalid_window_text));
    return make_element(s_, s_->root_locked(window), owner_);
  }

  base::Result<std::unique_ptr<TreeWalker>> control_view_walker() override {
    std::unique_lock lock(s_->mu);
    s_->hang_if_asked(lock, s_->client_hangs.contains(SimClientCall::control_view_walker));
    if (auto err = check(SimClientCall::control_view_walker)) return base::fail(std::move(*err));
    return std::make_unique<SimWalker>(s_, owner_);
  }

  base::Result<Element> focused_element() override {
    std::unique_lock lock(s_->mu);
    s_->hang_if_asked(lock, s_->client_hangs.contains(SimClientCall::focused_element));
    if (auto err = check(SimClientCall::focused_element)) return base::fail(std::move(*err));
    const auto fg = s_->desktop->foreground_window();
    if (!fg) return base::fail(std::string(no_focus_text));
    // A focused control is matched to the visible element bound to it. Without such a control, the
    // remembered unbound element counts only if it lies in the foreground window and is still
    // present. Failing both, the window's root is the focus.
    if (const WindowHandle control = s_->desktop->focused_control(); control != no_window) {
      for (const auto& [id, n] : s_->nodes) {
        if (n.control == control && s_->available(id)) return make_element(s_, id, owner_);
      }
    } else if (const Node* n = s_->node(s_->focused_unbound);
               n && n->window == *fg && s_->available(s_->focused_unbound)) {
      return make_element(s_, s_->focused_unbound, owner_);
    }
    return make_element(s_, s_->root_locked(*fg), owner_);
  }

  base::Result<bool> compare_elements(const AutomationElement& a, const AutomationElement& b) override {
    auto ra = ours(s_, a);
    if (!ra) return std::unexpected(ra.error());
    auto rb = ours(s_, b);
    if (!rb) return std::unexpected(rb.error());
    const NodeId other = (*rb)->id();
    // Hangs, failures and presence are taken from `a` alone, so `b` may already have been removed.
    // Equality means the same node id, whichever references are compared.
    return (*ra)->call(SimCall::compare, [&](Node&) -> base::Result<bool> { return (*ra)->id() == other; });
  }

  base::Result<std::vector<Element>> find_all_descendants(const AutomationElement& root,
                                                          const PropertyCondition& condition) override {
    auto ref = ours(s_, root);
    if (!ref) return std::unexpected(ref.error());
    // The whole search is one call: it pays the cost once, however many nodes it visits, and sees
    // a tree that cannot change meanwhile.
    return (*ref)->call(SimCall::find, [&](Node&) -> base::Result<std::vector<Element>> {
      std::vector<Element> out;
      for (NodeId id : s_->descendants((*ref)->id())) {
        // Dereferenced without a check because the ids were gathered under the same lock.
        if (State::matches(*s_->node(id), condition)) out.push_back(make_element(s_, id, owner_));
      }
      return out;
    });
  }

  base::Result<Element> find_first_descendant(const AutomationElement& root,
                                              const PropertyCondition& condition) override {
    auto ref = ours(s_, root);
    if (!ref) return std::unexpected(ref.error());
    return (*ref)->call(SimCall::find, [&](Node&) -> base::Result<Element> {
      for (NodeId id : s_->descendants((*ref)->id())) {
        // The first match in pre-order, so a deep node under the first child comes before the
        // second child itself.
        if (State::matches(*s_->node(id), condition)) return make_element(s_, id, owner_);
      }
      return Element{};
    });
  }

 private:
  // With the lock held.
  std::optional<base::Error> check(SimClientCall call) const {
    // The thread is checked before injected failures, as in Handle::call.
    if (std::this_thread::get_id() != owner_) return base::Error(std::string(SimAutomation::wrong_thread_text));
    if (auto it = s_->client_failures.find(call); it != s_->client_failures.end()) return base::Error(it->second);
    return std::nullopt;
  }

  std::shared_ptr<State> s_;
  std::thread::id owner_;
};

}  // namespace

SimAutomation::SimAutomation(std::shared_ptr<SimDesktop> desktop, std::shared_ptr<base::Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->desktop = std::move(desktop);
  state_->clock = std::move(clock);
}

// Lets blocked callers go, since nobody could release them afterwards. They can finish because the
// objects they call through keep State alive.
SimAutomation::~SimAutomation() { release_hangs(); }

// Shares ownership with this object while pointing at its Automation base. The object must already
// be owned by a shared_ptr, or shared_from_this() throws.
void SimAutomation::fill(Platform& platform) {
  platform.automation = std::shared_ptr<Automation>(shared_from_this(), static_cast<Automation*>(this));
}

NodeId SimAutomation::root(WindowHandle window) {
  std::lock_guard lock(state_->mu);
  return state_->root_locked(window);
}

NodeId SimAutomation::add(NodeId parent, SimElement element) {
  WindowHandle window = no_window;
  {
    std::lock_guard lock(state_->mu);
    const Node* p = state_->node(parent);
    if (!p) return no_node;
    // Only the window is kept. The parent pointer must not be used after the lock is released, as
    // the parent may be removed meanwhile.
    window = p->window;
  }
  // The control is made outside the model's lock: the desktop has its own.
  WindowHandle control = no_window;
  if (element.control_class) {
    control = state_->desktop->add_control(window, {.class_name = *element.control_class});
    if (!element.text.empty()) state_->desktop->set_text_of(control, element.text);
  }
  std::lock_guard lock(state_->mu);
  // Looked up again because the lock was released in between.
  Node* p = state_->node(parent);
  if (!p) return no_node;
  const NodeId id = state_->next++;
  p->children.push_back(id);
  Node n;
  n.parent = parent;
  n.window = window;
  n.props = std::move(element);
  n.control = control;
  // Both start as the initial text, so a field that reports late shows it at once and delays only
  // later changes.
  n.reported = n.props.text;
  n.seen = n.props.text;
  state_->nodes[id] = std::move(n);
  return id;
}

void SimAutomation::set_labeled_by(NodeId element, NodeId label) {
  std::lock_guard lock(state_->mu);
  if (Node* n = state_->node(element)) n->labeled_by = label;
}

void SimAutomation::show_only_when_selected(NodeId element, NodeId item) {
  std::lock_guard lock(state_->mu);
  if (Node* n = state_->node(element)) n->page_item = item;
}

// Removes the element and everything below it. Labels and page items that name a removed node are
// left in place and no longer resolve, so pages tied to a removed item stay hidden.
void SimAutomation::remove(NodeId element) {
  std::lock_guard lock(state_->mu);
  Node* n = state_->node(element);
  if (!n) return;
  // Detached from the parent first, while `n` is still valid. Only the top node needs this,
  // because the parents further down are erased too.
  if (Node* p = state_->node(n->parent)) std::erase(p->children, element);
  std::vector<NodeId> stack{element};
  while (!stack.empty()) {
    const NodeId at = stack.back();
    stack.pop_back();
    if (Node* m = state_->node(at)) {
      // The children are collected before the erase below destroys the node that lists them.
      stack.insert(stack.end(), m->children.begin(), m->children.end());
      if (m->root) state_->roots.erase(m->window);
    }
    state_->nodes.erase(at);
  }
}

// Adds `count` groups level by level, with up to `fan_out` under each parent; a zero fan-out is
// treated as one.
void SimAutomation::add_filler(NodeId parent, std::size_t count, std::size_t fan_out) {
  if (fan_out == 0) fan_out = 1;
  std::vector<NodeId> made;
  made.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    // With a fan-out of 2, nodes 0 and 1 go under `parent`, 2 and 3 under node 0, and 4 and 5
    // under node 1.
    const NodeId at = k < fan_out ? parent : made[(k - fan_out) / fan_out];
    made.push_back(add(at, {.control_type = control_type::group}));
  }
}

// Gives the actual text at once, without the reporting delay that the patterns apply. An unknown
// element gives an empty string.
std::string SimAutomation::text_of(NodeId element) const {
  std::lock_guard lock(state_->mu);
  const Node* n = state_->node(element);
  return n ? state_->text_locked(*n) : std::string();
}

// Bypasses the checks clients face, so it also changes disabled and read-only fields and those
// that ignore writes.
void SimAutomation::set_text_of(NodeId element, std::string_view text) {
  std::lock_guard lock(state_->mu);
  if (Node* n = state_->node(element)) state_->set_text_locked(*n, text);
}

bool SimAutomation::is_selected(NodeId element) const {
  std::lock_guard lock(state_->mu);
  const Node* n = state_->node(element);
  return n && n->props.selected;
}

// Selects even a disabled item, unlike the patterns.
void SimAutomation::select(NodeId item) {
  std::lock_guard lock(state_->mu);
  state_->select_locked(item);
}

WindowHandle SimAutomation::control_of(NodeId element) const {
  std::lock_guard lock(state_->mu);
  const Node* n = state_->node(element);
  return n ? n->control : no_window;
}

std::size_t SimAutomation::live_elements() const { return state_->live.load(); }

std::uint64_t SimAutomation::calls() const { return state_->calls.load(); }

void SimAutomation::fail(NodeId element, SimCall call, std::string message) {
  std::lock_guard lock(state_->mu);
  if (Node* n = state_->node(element)) n->failures[call] = std::move(message);
}

void SimAutomation::fail_client(SimClientCall call, std::string message) {
  std::lock_guard lock(state_->mu);
  state_->client_failures[call] = std::move(message);
}

// Leaves configured hangs alone; release_hangs() clears those.
void SimAutomation::clear_failures() {
  std::lock_guard lock(state_->mu);
  state_->client_failures.clear();
  for (auto& [id, n] : state_->nodes) n.failures.clear();
}

void SimAutomation::set_call_cost(base::Duration cost) {
  std::lock_guard lock(state_->mu);
  state_->cost = cost;
}

// Applies to calls that reach the hang check from now on. The element need not exist.
void SimAutomation::hang(NodeId element, SimCall call) {
  std::lock_guard lock(state_->mu);
  state_->hangs.insert({element, call});
}

void SimAutomation::hang_client(SimClientCall call) {
  std::lock_guard lock(state_->mu);
  state_->client_hangs.insert(call);
}

void SimAutomation::release_hangs() {
  {
    std::lock_guard lock(state_->mu);
    state_->hangs.clear();
    state_->client_hangs.clear();
    // The settings are cleared and the count raised under one lock, so a waiting caller cannot
    // miss the release and later callers do not block.
    ++state_->releases;
  }
  state_->hang_cv.notify_all();
}

// May stay above zero briefly after a release, until each woken caller has regained the lock and
// counted itself out.
std::size_t SimAutomation::hanging_calls() const {
  std::lock_guard lock(state_->mu);
  return state_->hanging;
}

// Returns at once if a call is already hanging, and false if none is by the timeout. The timeout
// runs in real time, not on the model's clock.
bool SimAutomation::wait_for_hanging_call(std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->hang_cv.wait_for(lock, real_timeout, [&] { return state_->hanging > 0; });
}

base::Result<std::unique_ptr<UiAutomation>> SimAutomation::start() {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->client_failures.find(SimClientCall::start); it != state_->client_failures.end()) {
    return base::fail(it->second);
  }
  // The client takes the calling thread as its owner, so start() must run on the thread that will
  // use the client and its elements.
  return std::make_unique<SimClient>(state_);
}

}  // namespace morvane::platform::sim
