/*
 * Turns HRESULTs into readable errors for the COM-based backends: a fixed text for a few codes,
 * otherwise the system's message, with the failed action and hex code added on request.
 */
#include "platform/win32/com.hpp"

#include <fmt/format.h>

#include "platform/win32/common.hpp"

namespace morvane::platform::win32 {

std::string hresult_text(HRESULT hr) {
  // UI Automation's own codes have no system message, and Wine has none for a missing class.
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x80040154: return "Class not registered.";
    case 0x80040200: return "The element is not enabled.";
    case 0x80040201: return "The element is not available.";
    case 0x80040202: return "The element has no clickable point.";
    case 0x80040203: return "The proxy assembly could not be loaded.";
    case 0x80040204: return "The operation is not supported.";
    case 0x80131505: return "The call timed out.";
    case 0x80131509: return "The operation is not valid for the object's state.";
    // system_message falls back to a numbered text, so the result is not empty even for an unknown
    // code.
    default: return system_message(static_cast<DWORD>(hr));
  }
}

base::Error hresult_error(std::string_view what, HRESULT hr) {
  // Printed as unsigned: E_OUTOFMEMORY gives 8007000E, where the signed value would give
  // -7FF8FFF2.
  return base::Error(fmt::format("{}: {} (0x{:08X})", what, hresult_text(hr), static_cast<std::uint32_t>(hr)));
}

}  // namespace morvane::platform::win32
