// Unicode pieces the update commands need on their own: trimming and decoding a body.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::version::unicode {

// `text` (UTF-8) without White_Space at both ends.
std::string_view trim(std::string_view text) noexcept;

// The first run of non-White_Space characters; empty when there is none.
std::string_view first_token(std::string_view text) noexcept;

// True when `text` holds nothing but White_Space (or nothing at all).
bool is_blank(std::string_view text) noexcept;

// A body as text: a leading byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides the encoding and is
// dropped; without one the bytes are read as UTF-8. Undecodable bytes become U+FFFD.
std::string decode_body(std::string_view bytes);

}  // namespace tarnwick::version::unicode
