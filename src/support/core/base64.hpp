// Strict base64 (standard alphabet, "=" padding exactly as an encoder writes it, no stray bits).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The bytes, or the description of the first fault ("Invalid symbol 10, offset 4.", "Invalid padding", ...).
struct Base64Decode {
    std::optional<std::string> bytes;
    std::string fault;
};
Base64Decode decode_base64(std::string_view text);

}  // namespace tarnwick
