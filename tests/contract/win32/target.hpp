#pragma once
// The target application of the Win32 contract cases: this test executable started again with
// `target_flag` and a title runs a top-level window holding one focused EDIT control.

#include <string_view>

namespace morvane::contract {

inline constexpr std::wstring_view target_flag = L"--contract-target";
inline constexpr std::wstring_view target_class = L"MorvaneContractTarget";

// Runs the target's window until it is closed; the process's exit code.
int run_target(std::wstring_view title);

}  // namespace morvane::contract
