/*
 * Gives the backend its client side of UI Automation: an automation object made from one of the
 * class ids yields elements for a window or the keyboard focus, a tree walker and search
 * conditions. An element then finds further elements, reports its properties and hands out pattern
 * interfaces, through which its value, selection or text is read or changed. Results arrive
 * through out-parameters beside an HRESULT, under the usual COM ownership: the caller releases
 * each interface it receives and frees each string or array. The declarations only match the
 * system's objects while their order and signatures stay as they are.
 */
#pragma once
// The UI Automation client interfaces this backend calls, declared here because mingw-w64 has
// none. Written from the documented interface definitions (uiautomationclient): the method order
// of each interface is its vtable order, so every method up to the last one called here is
// declared, those never called as argument-less placeholders that only hold their slot. Methods
// after the last one called are left out; nothing here implements these interfaces, it only
// calls through pointers the system hands out.

#include <windows.h>

#include <oaidl.h>
#include <unknwn.h>

namespace morvane::platform::win32::uia {

using PropertyId = int;
using PatternId = int;
using ControlTypeId = int;

// Bit flags that can be combined: element, children and descendants together make 0x1 | 0x2 | 0x4
// = 0x7. The fixed underlying type keeps the argument the size of an int, as the system's methods
// expect.
enum TreeScope : int {
  tree_scope_element = 0x1,
  tree_scope_children = 0x2,
  tree_scope_descendants = 0x4,
};

// Each pattern id belongs with one IID below: asking for invoke_pattern_id goes with
// iid_invoke_pattern, and so on for the other three.
inline constexpr PatternId invoke_pattern_id = 10000;
inline constexpr PatternId value_pattern_id = 10002;
inline constexpr PatternId selection_item_pattern_id = 10010;
inline constexpr PatternId text_pattern_id = 10014;

// CUIAutomation, and CUIAutomation8 (Windows 8 and later: the same client with timeouts on
// providers that stop answering).
inline constexpr CLSID clsid_cuiautomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// An object of this class also answers to iid_automation, so falling back to the older class id
// needs no second interface declaration.
inline constexpr CLSID clsid_cuiautomation8 = {0xe22ad333, 0xb25f, 0x460c, {0x83, 0xd0, 0x05, 0x81, 0x10, 0x73, 0x95, 0xc9}};
// The structs below carry no uuid of their own, so creating the automation object or asking for a
// pattern has to name the IID explicitly.
inline constexpr IID iid_automation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
inline constexpr IID iid_value_pattern = {0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};
inline constexpr IID iid_invoke_pattern = {0xfb377fbe, 0x8ea6, 0x46d5, {0x9c, 0x73, 0x64, 0x99, 0x64, 0x2d, 0x30, 0x59}};
inline constexpr IID iid_selection_item_pattern = {0xa8efa66a, 0x0fda, 0x421a, {0x91, 0x94, 0x38, 0x02, 0x1f, 0x35, 0x78, 0xea}};
inline constexpr IID iid_text_pattern = {0x32eba289, 0x3583, 0x42c9, {0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a}};

// Declared ahead because the array hands out elements while the element's own searches hand out
// arrays.
struct IElement;

// IUIAutomationCondition: no methods of its own.
struct ICondition : IUnknown {};

// IUIAutomationElementArray.
struct IElementArray : IUnknown {
  // Slot 3 of the vtable: the three methods of IUnknown take slots 0 to 2 in each interface here.
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  // Valid indexes run from 0 to the length minus 1. Each element obtained is a reference of its
  // own, to be released apart from the array.
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IElement** element) = 0;
};

// IUIAutomationElement, up to get_CurrentLabeledBy.
struct IElement : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  // The array identifies the element and belongs to the caller, who frees it with
  // SafeArrayDestroy.
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** runtime_id) = 0;
  // Finding nothing is no failure: the HRESULT can report success while the found pointer is null,
  // so both need checking before use.
  virtual HRESULT STDMETHODCALLTYPE FindFirst(TreeScope scope, ICondition* condition, IElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(TreeScope scope, ICondition* condition, IElementArray** found) = 0;
  // A placeholder must not be called as it stands. Its real method takes arguments, and on 32-bit
  // x86 the callee pops them from the stack, so a call without them would unbalance it. To use
  // one, give it its full signature in the same place.
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx() = 0;
  // The result is written through an untyped pointer, so the IID must be that of the interface the
  // caller's variable really has; the compiler cannot catch a mismatch. This is slot 14, reached
  // only because the eleven methods before it are declared.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(PatternId pattern, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPatternAs() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPattern() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedParent() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedChildren() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControlType(ControlTypeId* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType() = 0;
  // The string is allocated for the caller, who frees it with SysFreeString; a null BSTR stands
  // for an empty string.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAcceleratorKey() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAccessKey() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHasKeyboardFocus() = 0;
  // The flags of these interfaces are four-byte BOOLs, not the two-byte VARIANT_BOOL common in
  // automation interfaces; a narrower variable would be overrun.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsKeyboardFocusable(BOOL* focusable) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsEnabled(BOOL* enabled) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(BSTR* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentClassName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentHelpText() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentCulture() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsControlElement() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsContentElement() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsPassword() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentNativeWindowHandle() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItemType() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsOffscreen() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentOrientation() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentFrameworkId() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsRequiredForForm() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItemStatus() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle() = 0;
  // An element without a label gives a null pointer, which is not an error.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentLabeledBy(IElement** label) = 0;
};

// IUIAutomationTreeWalker, up to GetNextSiblingElement.
struct ITreeWalker : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetParentElement() = 0;
  // Children are walked by taking the first one and then asking for the next sibling until the
  // pointer comes back null. Each step returns a new reference, so the previous element is
  // released only after its sibling has been fetched.
  virtual HRESULT STDMETHODCALLTYPE GetFirstChildElement(IElement* element, IElement** first) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLastChildElement() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNextSiblingElement(IElement* element, IElement** next) = 0;
};

// IUIAutomation, up to CreatePropertyCondition.
struct IAutomation : IUnknown {
  // Two different pointers can stand for the same element on screen, so identity is asked for here
  // rather than judged by comparing addresses.
  virtual HRESULT STDMETHODCALLTYPE CompareElements(IElement* a, IElement* b, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement() = 0;
  // The window is passed as a plain pointer; an HWND converts to it without a cast.
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(void* window, IElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(IElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElementBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTreeWalker() = 0;
  // This walker shows the control view, which leaves out elements that only serve layout, so a
  // parent and child seen through it need not be adjacent in the raw tree.
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker(ITreeWalker** walker) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewWalker() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewWalker() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFalseCondition() = 0;
  // The variant's type must suit the property: VT_I4 for a control type, VT_BSTR for a name. It is
  // passed by value and stays the caller's to clear.
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(PropertyId property, VARIANT value, ICondition** condition) = 0;
};

// IUIAutomationValuePattern, up to get_CurrentIsReadOnly.
struct IValuePattern : IUnknown {
  // Takes a real BSTR, with its length stored before the text; a plain wide string pointer will
  // not do.
  virtual HRESULT STDMETHODCALLTYPE SetValue(BSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentValue(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsReadOnly(BOOL* read_only) = 0;
};

// IUIAutomationInvokePattern.
struct IInvokePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke() = 0;
};

// IUIAutomationSelectionItemPattern, up to get_CurrentIsSelected.
struct ISelectionItemPattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Select() = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSelection() = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSelection() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsSelected(BOOL* selected) = 0;
};

// IUIAutomationTextRange, up to GetText.
struct ITextRange : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Clone() = 0;
  virtual HRESULT STDMETHODCALLTYPE Compare() = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareEndpoints() = 0;
  virtual HRESULT STDMETHODCALLTYPE ExpandToEnclosingUnit() = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAttribute() = 0;
  virtual HRESULT STDMETHODCALLTYPE FindText() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAttributeValue() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBoundingRectangles() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetEnclosingElement() = 0;
  // A max_length of -1 asks for the whole text; a positive number cuts it off after that many
  // characters.
  virtual HRESULT STDMETHODCALLTYPE GetText(int max_length, BSTR* text) = 0;
};

// IUIAutomationTextPattern, up to get_DocumentRange.
struct ITextPattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RangeFromPoint() = 0;
  virtual HRESULT STDMETHODCALLTYPE RangeFromChild() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSelection() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVisibleRanges() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentRange(ITextRange** range) = 0;
};

}  // namespace morvane::platform::win32::uia
