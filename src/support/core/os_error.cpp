#include "support/core/os_error.hpp"

#include <cstring>

#include "support/core/texts/os_error.hpp"

namespace tarnwick {

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    std::string out(text);
    out += texts::os_error::number_head;
    out += std::to_string(error_number);
    out += texts::os_error::number_tail;
    return out;
}

}  // namespace tarnwick
