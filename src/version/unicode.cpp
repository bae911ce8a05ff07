#include "version/unicode.hpp"

#include <cstdint>

namespace tarnwick::version::unicode {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Decodes one well-formed UTF-8 sequence at `pos` of valid text (as produced by lossy_utf8).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) noexcept {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) { length = 1; return b0; }
    length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    if (pos + length > text.size()) { length = 1; return 0xFFFD; }
    char32_t c = b0 & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? (b << 8 | a) : (a << 8 | b);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t c = unit(i);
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

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view text) noexcept {
    std::size_t start = 0, end = 0, pos = 0;
    bool seen = false;
    while (pos < text.size()) {
        std::size_t length = 1;
        const char32_t c = decode_at(text, pos, length);
        if (!is_white_space(c)) {
            if (!seen) start = pos;
            seen = true;
            end = pos + length;
        }
        pos += length;
    }
    return seen ? text.substr(start, end - start) : std::string_view{};
}

std::string_view first_token(std::string_view text) noexcept {
    const std::string_view rest = trim(text);
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t length = 1;
        if (is_white_space(decode_at(rest, pos, length))) break;
        pos += length;
    }
    return rest.substr(0, pos);
}

bool is_blank(std::string_view text) noexcept { return trim(text).empty(); }

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) { out += static_cast<char>(b0); ++i; continue; }
        // Length and the allowed range of the second byte, as the UTF-8 well-formedness table gives them.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
        else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
        else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
        else if (b0 == 0xED) { need = 2; hi = 0x9F; }
        else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
        else if (b0 == 0xF0) { need = 3; lo = 0x90; }
        else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
        else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
        if (need == 0) { out += replacement; ++i; continue; }
        std::size_t j = 1;
        for (; j <= need && i + j < bytes.size(); ++j) {
            const auto b = static_cast<unsigned char>(bytes[i + j]);
            const bool ok = j == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
        }
        if (j == need + 1) out.append(bytes.substr(i, j));
        else out += replacement;  // the maximal ill-formed prefix becomes one replacement
        i += j;
    }
    return out;
}

std::string decode_body(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
    return lossy_utf8(bytes);
}

}  // namespace tarnwick::version::unicode
