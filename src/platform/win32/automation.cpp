/*
 * Implements the platform's UI automation interfaces on top of COM. Win32Automation::start joins
 * the thread to COM and creates a client; the client yields elements and a walker, elements yield
 * control patterns, and each of these objects carries a copy of the same shared Apartment. A call
 * first checks the thread, then calls COM, then turns a failing HRESULT into an error. A call that
 * succeeds but finds no element or pattern returns a successful result holding a null pointer, so
 * callers must test both the result and the pointer.
 */
#include "platform/win32/automation.hpp"

#include <windows.h>

#include <oleauto.h>

#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <utility>

#include "platform/win32/com.hpp"
#include "platform/win32/common.hpp"
#include "platform/win32/uia.hpp"

namespace morvane::platform::win32 {

namespace {

// Carries no HRESULT, because this failure is found before COM is called.
constexpr std::string_view foreign_element_text = "The element belongs to another UI Automation client.";

// "<text> (0x80040201)", the shape every failing call of a client reports.
base::Error uia_error(HRESULT hr) {
  // The cast to unsigned makes a failing code, which is negative as an HRESULT, print as eight
  // plain hex digits instead of a minus sign and a magnitude.
  return base::Error(fmt::format("{} (0x{:08X})", hresult_text(hr), static_cast<std::uint32_t>(hr)));
}

// A BSTR owned until the end of the scope.
class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Hands out the address for a COM out-parameter. The string already held is freed first, since
  // the callee overwrites the pointer without looking at it.
  BSTR* put() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  BSTR get() const { return b_; }
  // Gives the string up to a new owner, who must free it; the destructor then sees null, which
  // SysFreeString ignores.
  BSTR release() { return std::exchange(b_, nullptr); }
  // The length comes from the BSTR's own prefix, so text with embedded null characters is kept
  // whole. A null BSTR is a valid empty string in COM and reads as "".
  std::string utf8() const { return b_ ? from_wide(std::wstring_view(b_, SysStringLen(b_))) : std::string(); }

  // Fails when the text cannot be converted to UTF-16 or when memory runs out. Empty input still
  // allocates a real, zero-length BSTR, so a null pointer here does mean a failed allocation.
  static base::Result<Bstr> from_utf8(std::string_view text) {
    auto wide = to_wide(text);
    if (!wide) return base::fail(wide.error());
    Bstr out;
    out.b_ = SysAllocStringLen(wide->data(), static_cast<UINT>(wide->size()));
    if (!out.b_) return base::fail(uia_error(E_OUTOFMEMORY));
    return out;
  }
  // Needed to return a Bstr inside a Result. The source is left null so that the string is freed
  // once, by the destination.
  Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}

 private:
  BSTR b_ = nullptr;
};

// What every object of one client shares: the thread's place in COM, which lasts as long as
// the last of them, and the thread they may be used on.
using Apartment = std::shared_ptr<const ComScope>;

// Compares the caller's thread with the one that constructed the ComScope. A mismatch becomes an
// ordinary error before any interface pointer is touched, and callers run this check ahead of
// their other work.
base::Status on_thread(const Apartment& apartment) {
  if (GetCurrentThreadId() != apartment->thread()) return base::fail(uia_error(RPC_E_WRONG_THREAD));
  return {};
}

// Reads a text property through one of the element's getters.
template <class Itf>
base::Result<std::string> read_text(const Apartment& apartment, Itf* itf, HRESULT (STDMETHODCALLTYPE Itf::*get)(BSTR*)) {
  if (auto ok = on_thread(apartment); !ok) return base::fail(ok.error());
  Bstr text;
  const HRESULT hr = (itf->*get)(text.put());
  if (FAILED(hr)) return base::fail(uia_error(hr));
  // The text is copied to UTF-8 here; the BSTR itself is freed when the function returns.
  return text.utf8();
}

// The BOOL counterpart of read_text. Any nonzero value counts as true, so the result does not
// depend on the provider answering exactly TRUE.
template <class Itf>
base::Result<bool> read_flag(const Apartment& apartment, Itf* itf, HRESULT (STDMETHODCALLTYPE Itf::*get)(BOOL*)) {
  if (auto ok = on_thread(apartment); !ok) return base::fail(ok.error());
  BOOL flag = FALSE;
  const HRESULT hr = (itf->*get)(&flag);
  if (FAILED(hr)) return base::fail(uia_error(hr));
  return flag != FALSE;
}

// Runs an interface method that takes no arguments and reports nothing but success or failure,
// such as Select, Invoke or SetFocus.
template <class Itf>
base::Status call(const Apartment& apartment, Itf* itf, HRESULT (STDMETHODCALLTYPE Itf::*method)()) {
  if (auto ok = on_thread(apartment); !ok) return ok;
  const HRESULT hr = (itf->*method)();
  if (FAILED(hr)) return base::fail(uia_error(hr));
  return {};
}

// Reads and writes an element's value. Both getters ask COM again on each call, so nothing is
// cached between a read and a later write.
class Win32ValuePattern final : public ValuePattern {
 public:
  Win32ValuePattern(Apartment apartment, Com<uia::IValuePattern> p) : apartment_(std::move(apartment)), p_(std::move(p)) {}
  base::Result<bool> is_read_only() const override {
    return read_flag(apartment_, p_.get(), &uia::IValuePattern::get_CurrentIsReadOnly);
  }
  base::Result<std::string> value() const override {
    return read_text(apartment_, p_.get(), &uia::IValuePattern::get_CurrentValue);
  }
  base::Status set_value(std::string_view value) override {
    if (auto ok = on_thread(apartment_); !ok) return ok;
    // The conversion comes before SetValue, so text that cannot be converted leaves the control
    // unchanged. The Bstr stays the owner during the call and frees the string afterwards.
    auto text = Bstr::from_utf8(value);
    if (!text) return base::fail(text.error());
    const HRESULT hr = p_->SetValue(text->get());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    return {};
  }

 private:
  // Declared before the interface pointer in this class and its siblings: members are destroyed in
  // reverse order, so the pointer is released while the apartment is still held. Swapping the two
  // could release an interface after COM has been shut down for the thread.
  Apartment apartment_;
  Com<uia::IValuePattern> p_;
};

class Win32SelectionItemPattern final : public SelectionItemPattern {
 public:
  Win32SelectionItemPattern(Apartment apartment, Com<uia::ISelectionItemPattern> p)
      : apartment_(std::move(apartment)), p_(std::move(p)) {}
  base::Result<bool> is_selected() const override {
    return read_flag(apartment_, p_.get(), &uia::ISelectionItemPattern::get_CurrentIsSelected);
  }
  base::Status select() override { return call(apartment_, p_.get(), &uia::ISelectionItemPattern::Select); }

 private:
  Apartment apartment_;
  Com<uia::ISelectionItemPattern> p_;
};

class Win32InvokePattern final : public InvokePattern {
 public:
  Win32InvokePattern(Apartment apartment, Com<uia::IInvokePattern> p) : apartment_(std::move(apartment)), p_(std::move(p)) {}
  base::Status invoke() override { return call(apartment_, p_.get(), &uia::IInvokePattern::Invoke); }

 private:
  Apartment apartment_;
  Com<uia::IInvokePattern> p_;
};

class Win32TextPattern final : public TextPattern {
 public:
  Win32TextPattern(Apartment apartment, Com<uia::ITextPattern> p) : apartment_(std::move(apartment)), p_(std::move(p)) {}
  // Takes two COM calls: one for the range that spans the document, one for its text. A missing
  // range is reported as an error rather than as empty text, so "" means that the document's text
  // really was read as empty.
  base::Result<std::string> document_text() const override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    Com<uia::ITextRange> range;
    HRESULT hr = p_->get_DocumentRange(range.put());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    if (!range) return base::fail(uia_error(E_POINTER));
    Bstr text;
    hr = range->GetText(-1, text.put());  // -1: no length limit
    if (FAILED(hr)) return base::fail(uia_error(hr));
    return text.utf8();
  }

 private:
  Apartment apartment_;
  Com<uia::ITextPattern> p_;
};

class Win32Element;
// Declared ahead of the class because labeled_by, defined inside it, has to wrap another element.
Element wrap(const Apartment& apartment, Com<uia::IElement> element);

// One UI element. Properties are read live through the getCurrent-style methods, so two reads can
// differ and a read can fail once the element has gone from the screen.
class Win32Element final : public AutomationElement {
 public:
  Win32Element(Apartment apartment, Com<uia::IElement> e) : apartment_(std::move(apartment)), e_(std::move(e)) {}

  // A borrowed pointer with no added reference: it is valid while this object lives, and the
  // caller must not release it.
  uia::IElement* raw() const { return e_.get(); }
  const Apartment& apartment() const { return apartment_; }

  base::Result<std::int32_t> control_type() const override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    uia::ControlTypeId type = 0;
    const HRESULT hr = e_->get_CurrentControlType(&type);
    if (FAILED(hr)) return base::fail(uia_error(hr));
    return static_cast<std::int32_t>(type);
  }
  base::Result<std::string> name() const override {
    return read_text(apartment_, e_.get(), &uia::IElement::get_CurrentName);
  }
  base::Result<std::string> automation_id() const override {
    return read_text(apartment_, e_.get(), &uia::IElement::get_CurrentAutomationId);
  }
  base::Result<std::string> class_name() const override {
    return read_text(apartment_, e_.get(), &uia::IElement::get_CurrentClassName);
  }
  base::Result<bool> is_keyboard_focusable() const override {
    return read_flag(apartment_, e_.get(), &uia::IElement::get_CurrentIsKeyboardFocusable);
  }
  base::Result<bool> is_enabled() const override {
    return read_flag(apartment_, e_.get(), &uia::IElement::get_CurrentIsEnabled);
  }
  // An element without a label gives success with a null Element, because wrap turns a null
  // interface into a null pointer. The label shares this element's apartment and may outlive this
  // element.
  base::Result<Element> labeled_by() const override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    Com<uia::IElement> label;
    const HRESULT hr = e_->get_CurrentLabeledBy(label.put());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    return wrap(apartment_, std::move(label));
  }
  base::Result<std::uint32_t> process_id() const override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    int id = 0;
    const HRESULT hr = e_->get_CurrentProcessId(&id);
    if (FAILED(hr)) return base::fail(uia_error(hr));
    return static_cast<std::uint32_t>(id);
  }
  base::Result<RuntimeId> runtime_id() const override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    // The callee allocates the array and this method owns it. The ids are copied out first and the
    // array is destroyed afterwards, whether or not the copy reported an error.
    SAFEARRAY* ids = nullptr;
    const HRESULT hr = e_->GetRuntimeId(&ids);
    if (FAILED(hr)) return base::fail(uia_error(hr));
    // No array is treated as an empty id, not as a failure.
    if (!ids) return RuntimeId{};
    auto out = runtime_id_of(ids);
    SafeArrayDestroy(ids);
    return out;
  }
  base::Status set_focus() override { return call(apartment_, e_.get(), &uia::IElement::SetFocus); }

  base::Result<std::unique_ptr<ValuePattern>> value_pattern() override {
    return pattern<uia::IValuePattern, Win32ValuePattern, ValuePattern>(uia::value_pattern_id, uia::iid_value_pattern);
  }
  base::Result<std::unique_ptr<SelectionItemPattern>> selection_item_pattern() override {
    return pattern<uia::ISelectionItemPattern, Win32SelectionItemPattern, SelectionItemPattern>(
        uia::selection_item_pattern_id, uia::iid_selection_item_pattern);
  }
  base::Result<std::unique_ptr<InvokePattern>> invoke_pattern() override {
    return pattern<uia::IInvokePattern, Win32InvokePattern, InvokePattern>(uia::invoke_pattern_id, uia::iid_invoke_pattern);
  }
  base::Result<std::unique_ptr<TextPattern>> text_pattern() override {
    return pattern<uia::ITextPattern, Win32TextPattern, TextPattern>(uia::text_pattern_id, uia::iid_text_pattern);
  }

 private:
  // A runtime id is a one-dimensional array of 32-bit integers.
  static base::Result<RuntimeId> runtime_id_of(SAFEARRAY* ids) {
    VARTYPE type = VT_EMPTY;
    // The type has to be confirmed before the data is read as 32-bit integers; another element
    // type or a second dimension would make the pointer arithmetic below wrong.
    if (SafeArrayGetDim(ids) != 1 || FAILED(SafeArrayGetVartype(ids, &type)) || type != VT_I4) {
      return base::fail(uia_error(DISP_E_TYPEMISMATCH));
    }
    LONG lower = 0;
    LONG upper = -1;
    HRESULT hr = SafeArrayGetLBound(ids, 1, &lower);
    if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(ids, 1, &upper);
    if (FAILED(hr)) return base::fail(uia_error(hr));
    // SAFEARRAY bounds are inclusive, so an empty array has an upper bound one below the lower,
    // such as 0 and -1.
    if (upper < lower) return RuntimeId{};
    void* data = nullptr;
    hr = SafeArrayAccessData(ids, &data);
    if (FAILED(hr)) return base::fail(uia_error(hr));
    const auto* values = static_cast<const std::int32_t*>(data);
    // The count is upper - lower + 1: bounds 0 and 3 give 4 values. Widening both bounds first
    // avoids overflow in LONG, and a negative lower bound still works because the unsigned
    // arithmetic wraps back: -1 and 1 give 3.
    RuntimeId out(values, values + (static_cast<std::size_t>(upper) - static_cast<std::size_t>(lower) + 1));
    // Drops the lock taken by SafeArrayAccessData; SafeArrayDestroy refuses an array that is still
    // locked.
    SafeArrayUnaccessData(ids);
    return out;
  }

  // Shared by the four pattern getters. Itf is the COM interface to ask for, Impl the class that
  // wraps it and Iface the portable type returned. The id and iid must both belong to Itf, since
  // the returned pointer is stored as an Itf without a further check.
  template <class Itf, class Impl, class Iface>
  base::Result<std::unique_ptr<Iface>> pattern(uia::PatternId id, const IID& iid) {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    Com<Itf> p;
    const HRESULT hr = e_->GetCurrentPatternAs(id, iid, p.put_void());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    // An element that does not support the pattern can answer with success and no pointer; the
    // caller then gets a null pattern, which is different from an error.
    if (!p) return std::unique_ptr<Iface>();
    return std::unique_ptr<Iface>(std::make_unique<Impl>(apartment_, std::move(p)));
  }

  Apartment apartment_;
  Com<uia::IElement> e_;
};

Element wrap(const Apartment& apartment, Com<uia::IElement> element) {
  // The one place where a null interface becomes a null Element, so a Win32Element made here has a
  // pointer its methods can use without testing it.
  if (!element) return nullptr;
  return std::make_unique<Win32Element>(apartment, std::move(element));
}

// An element of this backend, or why not.
base::Result<const Win32Element*> ours(const AutomationElement& element) {
  // Callers pass elements by their portable base type. The dynamic cast rejects another
  // implementation before raw() is used on it; the result points into the caller's element and is
  // not owned.
  const auto* e = dynamic_cast<const Win32Element*>(&element);
  if (!e) return base::fail(std::string(foreign_element_text));
  return e;
}

// Moves through the tree one element at a time. Both public moves go through step and differ in
// the COM method they pass to it.
class Win32Walker final : public TreeWalker {
 public:
  Win32Walker(Apartment apartment, Com<uia::ITreeWalker> w) : apartment_(std::move(apartment)), w_(std::move(w)) {}
  base::Result<Element> first_child(const AutomationElement& element) const override {
    return step(element, &uia::ITreeWalker::GetFirstChildElement);
  }
  base::Result<Element> next_sibling(const AutomationElement& element) const override {
    return step(element, &uia::ITreeWalker::GetNextSiblingElement);
  }

 private:
  base::Result<Element> step(const AutomationElement& element,
                             HRESULT (STDMETHODCALLTYPE uia::ITreeWalker::*move)(uia::IElement*, uia::IElement**)) const {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    auto from = ours(element);
    if (!from) return base::fail(from.error());
    Com<uia::IElement> to;
    const HRESULT hr = (w_.get()->*move)((*from)->raw(), to.put());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    // When there is no further child or sibling the pointer stays null, so the end of a walk is a
    // successful null Element. A loop over siblings stops there and treats an error separately.
    return wrap(apartment_, std::move(to));
  }

  Apartment apartment_;
  Com<uia::ITreeWalker> w_;
};

// A VARIANT cleared at the end of the scope.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT& get() { return v_; }

 private:
  VARIANT v_;
};

// The entry point to the tree: it finds elements by window, focus or property, and creates the
// walker. Elements passed in must come from this backend, and they are used on this client's
// thread.
class Win32Client final : public UiAutomation {
 public:
  Win32Client(Apartment apartment, Com<uia::IAutomation> a) : apartment_(std::move(apartment)), a_(std::move(a)) {}

  base::Result<Element> element_from_handle(WindowHandle window) override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    Com<uia::IElement> e;
    const HRESULT hr = a_->ElementFromHandle(to_hwnd(static_cast<std::uint64_t>(window)), e.put());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    return wrap(apartment_, std::move(e));
  }

  base::Result<std::unique_ptr<TreeWalker>> control_view_walker() override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    Com<uia::ITreeWalker> w;
    const HRESULT hr = a_->get_ControlViewWalker(w.put());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    if (!w) return std::unique_ptr<TreeWalker>();
    return std::unique_ptr<TreeWalker>(std::make_unique<Win32Walker>(apartment_, std::move(w)));
  }

  base::Result<Element> focused_element() override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    Com<uia::IElement> e;
    const HRESULT hr = a_->GetFocusedElement(e.put());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    return wrap(apartment_, std::move(e));
  }

  // Two wrappers can hold different pointers for the same UI element, so comparing addresses would
  // not do; UI Automation decides. Both arguments are checked before the call.
  base::Result<bool> compare_elements(const AutomationElement& a, const AutomationElement& b) override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    auto x = ours(a);
    if (!x) return base::fail(x.error());
    auto y = ours(b);
    if (!y) return base::fail(y.error());
    BOOL same = FALSE;
    const HRESULT hr = a_->CompareElements((*x)->raw(), (*y)->raw(), &same);
    if (FAILED(hr)) return base::fail(uia_error(hr));
    return same != FALSE;
  }

  base::Result<std::vector<Element>> find_all_descendants(const AutomationElement& root,
                                                          const PropertyCondition& condition) override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    auto from = ours(root);
    if (!from) return base::fail(from.error());
    // The condition is built anew for each search and released on return.
    auto cond = make_condition(condition);
    if (!cond) return base::fail(cond.error());
    Com<uia::IElementArray> found;
    HRESULT hr = (*from)->raw()->FindAll(uia::tree_scope_descendants, cond->get(), found.put());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    std::vector<Element> out;
    // A missing array means no matches, and the result is an empty list.
    if (!found) return out;
    int n = 0;
    hr = found->get_Length(&n);
    if (FAILED(hr)) return base::fail(uia_error(hr));
    // A negative length would turn into a huge size_t, so it is clamped to 0; the loop below then
    // does not run either.
    out.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) {
      Com<uia::IElement> e;
      hr = found->GetElement(i, e.put());
      // One failing element abandons the whole search, so the caller gets a complete list or an
      // error, not a silently shortened one.
      if (FAILED(hr)) return base::fail(uia_error(hr));
      // Null entries are skipped, which keeps null Elements out of the list.
      if (e) out.push_back(wrap(apartment_, std::move(e)));
    }
    return out;
  }

  // Stops at the first match, so it avoids building an array when one element is enough. No match
  // is success with a null Element.
  base::Result<Element> find_first_descendant(const AutomationElement& root, const PropertyCondition& condition) override {
    if (auto ok = on_thread(apartment_); !ok) return base::fail(ok.error());
    auto from = ours(root);
    if (!from) return base::fail(from.error());
    auto cond = make_condition(condition);
    if (!cond) return base::fail(cond.error());
    Com<uia::IElement> found;
    const HRESULT hr = (*from)->raw()->FindFirst(uia::tree_scope_descendants, cond->get(), found.put());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    return wrap(apartment_, std::move(found));
  }

 private:
  // Builds a test that a property equals a value. The VARIANT's type tag follows the alternative
  // held: the number 50000 becomes VT_I4 with lVal 50000, while the text "OK" becomes VT_BSTR.
  base::Result<Com<uia::ICondition>> make_condition(const PropertyCondition& condition) {
    Variant value;
    if (const auto* number = std::get_if<std::int32_t>(&condition.value)) {
      value.get().vt = VT_I4;
      value.get().lVal = *number;
    } else {
      auto text = Bstr::from_utf8(std::get<std::string>(condition.value));
      if (!text) return base::fail(text.error());
      value.get().vt = VT_BSTR;
      // Ownership moves to the VARIANT, whose VariantClear frees the string at the end of the
      // scope. Using get() instead would free it twice.
      value.get().bstrVal = text->release();
    }
    Com<uia::ICondition> out;
    const HRESULT hr = a_->CreatePropertyCondition(static_cast<uia::PropertyId>(condition.property), value.get(), out.put());
    if (FAILED(hr)) return base::fail(uia_error(hr));
    // Checked here so that both searches can pass the condition on without testing for null.
    if (!out) return base::fail(uia_error(E_POINTER));
    return out;
  }

  Apartment apartment_;
  Com<uia::IAutomation> a_;
};

}  // namespace

base::Result<std::unique_ptr<UiAutomation>> Win32Automation::start() {
  // Created before the client because CoCreateInstance needs COM on this thread, and declared
  // first so that the early returns below release the client before leaving the apartment.
  auto apartment = std::make_shared<const ComScope>();
  // A thread already in a single-threaded apartment keeps it; the client works there too.
  if (FAILED(apartment->result()) && apartment->result() != RPC_E_CHANGED_MODE) {
    return base::fail(hresult_error("starting COM", apartment->result()));
  }
  Com<uia::IAutomation> client;
  HRESULT hr = CoCreateInstance(uia::clsid_cuiautomation8, nullptr, CLSCTX_INPROC_SERVER, uia::iid_automation,
                                client.put_void());
  // The older class is tried when the newer one is not registered. Any other failure is reported
  // as it stands, since a second attempt would hide its cause.
  if (hr == REGDB_E_CLASSNOTREG) {
    hr = CoCreateInstance(uia::clsid_cuiautomation, nullptr, CLSCTX_INPROC_SERVER, uia::iid_automation,
                          client.put_void());
  }
  if (FAILED(hr)) return base::fail(hresult_error("creating the UI Automation client", hr));
  if (!client) return base::fail(hresult_error("creating the UI Automation client", E_POINTER));
  // The client takes over this reference to the apartment; objects obtained from it add their own,
  // and the last one to go ends the scope.
  return std::unique_ptr<UiAutomation>(std::make_unique<Win32Client>(std::move(apartment), std::move(client)));
}

}  // namespace morvane::platform::win32
