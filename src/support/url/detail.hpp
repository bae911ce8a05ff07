// Pieces of the URL parser shared between its source files: percent-encoding and the host parser.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::url::detail {

// The percent-encode sets of the URL standard (form is the x-www-form-urlencoded one).
enum class EncodeSet : unsigned char { c0_control, fragment, query, special_query, path, userinfo, component, form };

namespace encode_table {
constexpr std::uint8_t bit(EncodeSet set) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(set)); }

template <class... Sets>
constexpr std::uint8_t bits(Sets... sets) { return static_cast<std::uint8_t>((bit(sets) | ...)); }

// For each ASCII byte, the sets that contain it.
constexpr std::array<std::uint8_t, 128> make() {
    using enum EncodeSet;
    std::array<std::uint8_t, 128> table{};
    auto add = [&](std::string_view chars, std::uint8_t mask) {
        for (char c : chars) table[static_cast<unsigned char>(c)] |= mask;
    };
    for (unsigned b = 0; b < 0x20; ++b) table[b] = 0xFF;
    table[0x7F] = 0xFF;
    add(" \"<>", bits(fragment, query, special_query, path, userinfo, component, form));
    add("`", bits(fragment, path, userinfo, component, form));
    add("#", bits(query, special_query, path, userinfo, component, form));
    add("'", bits(special_query, form));
    add("?{}", bits(path, userinfo, component, form));
    add("/:;=@[\\]^|", bits(userinfo, component, form));
    add("$%&+,", bits(component, form));
    add("!()~", bits(form));
    return table;
}

inline constexpr auto table = make();
}  // namespace encode_table

inline bool in_set(EncodeSet set, unsigned char byte) noexcept {
    return byte >= 0x80 || (encode_table::table[byte] & encode_table::bit(set)) != 0;
}

inline void append_percent_byte(unsigned char byte, std::string& out) {
    constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

// Appends text with every byte of the set (and every non-ASCII byte) written as %XX.
void append_encoded(std::string_view text, EncodeSet set, std::string& out);

// Appends the serialized host parsed from input (an opaque host when not special). Returns the
// failure text, empty on success (out may then hold part of the host).
std::string_view append_host(std::string_view input, bool special, std::string& out);

inline bool is_ascii_alpha(char c) noexcept { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char c) noexcept {
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
inline int hex_value(char c) noexcept { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace tarnwick::url::detail

namespace tarnwick::url::detail {

enum class SchemeKind : unsigned char { other, http, https, ws, wss, ftp, file };

SchemeKind classify_scheme(std::string_view scheme) noexcept;
inline bool is_special(SchemeKind kind) noexcept { return kind != SchemeKind::other; }
// 0 when the scheme has no default port.
std::uint16_t default_port(SchemeKind kind) noexcept;

}  // namespace tarnwick::url::detail
