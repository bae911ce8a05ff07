#include <array>
#include <cstdint>

#include "support/url/detail.hpp"
#include "support/url/url.hpp"

namespace tarnwick::url {
namespace detail {
namespace {

constexpr std::uint8_t bit(EncodeSet set) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(set)); }

template <class... Sets>
constexpr std::uint8_t bits(Sets... sets) { return static_cast<std::uint8_t>((bit(sets) | ...)); }

using enum EncodeSet;

// For each ASCII byte, the sets that contain it.
constexpr std::array<std::uint8_t, 128> make_table() {
    std::array<std::uint8_t, 128> table{};
    auto add = [&](std::string_view chars, std::uint8_t mask) {
        for (char c : chars) table[static_cast<unsigned char>(c)] |= mask;
    };
    constexpr std::uint8_t every = 0xFF;
    for (unsigned b = 0; b < 0x20; ++b) table[b] = every;
    table[0x7F] = every;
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

constexpr auto table = make_table();

}  // namespace

bool in_set(EncodeSet set, unsigned char byte) noexcept {
    return byte >= 0x80 || (table[byte] & bit(set)) != 0;
}

void append_encoded(std::string_view text, EncodeSet set, std::string& out) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (in_set(set, byte))
            append_percent_byte(byte, out);
        else
            out += c;
    }
}

}  // namespace detail

std::string encode_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += c;
        else
            detail::append_percent_byte(static_cast<unsigned char>(c), out);
    }
    return out;
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            detail::append_percent_byte(static_cast<unsigned char>(c), out);
    }
    return out;
}

}  // namespace tarnwick::url
