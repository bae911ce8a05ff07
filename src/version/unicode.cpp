/*
 * Trims text, finds its first token and turns a body's bytes into UTF-8. decode_body picks the
 * decoder from a leading byte-order mark. UTF-16 is decoded here: valid surrogate pairs are
 * joined, while lone surrogates and an odd trailing byte become U+FFFD. Everything else goes
 * through the shared UTF-8 helpers.
 */
#include "version/unicode.hpp"

#include <cstdint>

#include "support/core/utf8.hpp"

namespace tarnwick::version::unicode {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? (b << 8 | a) : (a << 8 | b);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // A high surrogate joins only when a full second unit follows. For example D83D then DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i += 2 plus the loop step skips both
        // units.
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        append_utf8(out, c);
    }
    if (i < bytes.size()) out += replacement;  // a lone trailing byte
    return out;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept { return trim_white_space(text); }

std::string_view first_token(std::string_view text) noexcept {
    const std::string_view rest = trim(text);
    std::size_t pos = 0;
    while (pos < rest.size()) {
        const std::size_t at = pos;
        // next_code_point advances pos, so at keeps the start of the whitespace character that
        // ends the token.
        if (is_white_space(next_code_point(rest, pos))) return rest.substr(0, at);
    }
    return rest;
}

bool is_blank(std::string_view text) noexcept { return trim(text).empty(); }

std::string decode_body(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
    return lossy_utf8(bytes);
}

}  // namespace tarnwick::version::unicode
