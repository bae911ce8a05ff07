// How the platform layer reports a failed operating-system call: "<message> (os error N)".
#pragma once
#include <string_view>

namespace tarnwick::texts::platform {

inline constexpr std::string_view os_error_number = " (os error ";
inline constexpr std::string_view os_error_close = ")";

}  // namespace tarnwick::texts::platform
