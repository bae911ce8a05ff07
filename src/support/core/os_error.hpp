// The operating system's text for an error number, as file and process failures report it.
#pragma once

#include <string>

namespace tarnwick {
// "<strerror text> (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
}  // namespace tarnwick
