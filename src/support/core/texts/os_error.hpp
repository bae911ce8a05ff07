// The form in which an operating-system error reaches a message: "<text> (os error N)".
#pragma once
#include <string_view>

namespace tarnwick::texts::os_error {
inline constexpr std::string_view number_head = " (os error ";
inline constexpr std::string_view number_tail = ")";
// A path holding a NUL byte names no file the system can open.
inline constexpr std::string_view nul_in_path = "file name contained an unexpected NUL byte";
// A device, pipe or socket: reading it could wait for ever or never end.
inline constexpr std::string_view not_regular_file = "not a regular file";
// A file sent with its length announced first, which then grew or shrank before it was sent whole.
inline constexpr std::string_view changed_while_sent = "the file changed length while it was sent";
// A file whose size the system does not report, read whole before it is sent, past limits::max_message_bytes.
inline constexpr std::string_view too_much_to_hold =
    "the file gives more than 128 MiB (134217728 bytes), the most read of a file whose size the system does not report";
}  // namespace tarnwick::texts::os_error
