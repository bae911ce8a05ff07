// The form in which an operating-system error reaches a message: "<text> (os error N)".
#pragma once
#include <string_view>

namespace tarnwick::texts::os_error {
inline constexpr std::string_view number_head = " (os error ";
inline constexpr std::string_view number_tail = ")";
// A path holding a NUL byte names no file the system can open.
inline constexpr std::string_view nul_in_path = "file name contained an unexpected NUL byte";
}  // namespace tarnwick::texts::os_error
