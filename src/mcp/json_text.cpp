/*
 * Writes nlohmann JSON values as compact text. Objects and arrays recurse one member at a time,
 * strings go through append_json_string, and other scalars use nlohmann's own dump. A string of
 * well-formed UTF-8 is escaped byte by byte from the table into space sized for the worst case,
 * which is then cut back. Any other string is left to nlohmann.
 */
#include "mcp/json_text.hpp"

#include <array>

#include "support/core/utf8.hpp"

namespace tarnwick::mcp {
namespace {

// How each byte is written inside a string: 0 as it is, 'u' as \u00XX, else the letter after a backslash.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

// Serves both json and ordered_json, and keeps each one's iteration order, so ordered_json members
// come out in insertion order.
template <class Json>
void append_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                // Keys go through the same escaper as string values.
                append_json_string(out, it.key());
                out += ':';
                append_value(out, it.value());
            }
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                append_value(out, item);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::string:
            return append_json_string(out, value.template get_ref<const std::string&>());
        default:  // numbers, booleans and null: nlohmann's own digits
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
    }
}

}  // namespace

void append_json(std::string& out, const nlohmann::json& value) { append_value(out, value); }
void append_json(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }

void append_json_string(std::string& out, std::string_view text) {
    // nlohmann's replace handler writes U+FFFD for bad bytes, while the fast path below copies
    // bytes of 0x80 and above unchanged.
    if (!well_formed_utf8(text)) {
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    // Room for the worst case (every byte as \u00XX), written through a pointer, then cut to size.
    const std::size_t start = out.size();
    // Two quotes plus six bytes per input byte. For example, "a\nb" (3 bytes) reserves 20 bytes
    // and writes 6, and the resize at the end cuts it to those 6.
    out.resize(start + 2 + 6 * text.size());
    char* p = out.data() + start;
    *p++ = '"';
    for (const char byte : text) {
        const char escape = escapes[static_cast<unsigned char>(byte)];
        if (escape == 0) {
            *p++ = byte;
            continue;
        }
        *p++ = '\\';
        if (escape != 'u') {
            *p++ = escape;
            continue;
        }
        static constexpr char digits[] = "0123456789abcdef";
        const auto c = static_cast<unsigned char>(byte);
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = digits[c >> 4];
        *p++ = digits[c & 0xf];
    }
    *p++ = '"';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace tarnwick::mcp
