#include "support/core/json_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "support/core/utf8.hpp"

namespace tarnwick {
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

// The quoted string of text known to be well-formed UTF-8: plain runs go in whole, between escapes.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t plain = 0;  // start of the run not yet written
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const char escape = escapes[byte];
        if (escape == 0) continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        out += '\\';
        if (escape != 'u') {
            out += escape;
            continue;
        }
        const char unicode[] = {'u', '0', '0', digits[byte >> 4], digits[byte & 0xf]};
        out.append(unicode, sizeof unicode);
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

// Integers, booleans and null as nlohmann writes them; floats and the rest in nlohmann's own digits.
template <class Json>
void append_scalar(std::string& out, const Json& value) {
    char digits[24];
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer: {
            auto end = std::to_chars(digits, digits + sizeof digits, value.template get<std::int64_t>()).ptr;
            out.append(digits, end);
            return;
        }
        case nlohmann::json::value_t::number_unsigned: {
            auto end = std::to_chars(digits, digits + sizeof digits, value.template get<std::uint64_t>()).ptr;
            out.append(digits, end);
            return;
        }
        case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::null: out += "null"; return;
        default: out += value.dump(-1, ' ', false, Json::error_handler_t::replace); return;
    }
}

template <class Json>
void append_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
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
        default:
            return append_scalar(out, value);
    }
}

// Writes dump(2)'s layout; false, leaving `out` unfinished, at what nlohmann must write or refuse itself:
// a string that is not well-formed UTF-8, or binary bytes.
template <class Json>
bool append_pretty(std::string& out, const Json& value, std::size_t indent) {
    auto line_start = [&out](std::size_t width) {
        out += '\n';
        out.append(width, ' ');
    };
    auto string = [&out](std::string_view text) {
        if (!well_formed_utf8(text)) return false;
        append_escaped(out, text);
        return true;
    };
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return true;
            }
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                line_start(indent + 2);
                if (!string(it.key())) return false;
                out += ": ";
                if (!append_pretty(out, it.value(), indent + 2)) return false;
            }
            line_start(indent);
            out += '}';
            return true;
        }
        case nlohmann::json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return true;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                line_start(indent + 2);
                if (!append_pretty(out, item, indent + 2)) return false;
            }
            line_start(indent);
            out += ']';
            return true;
        }
        case nlohmann::json::value_t::string:
            return string(value.template get_ref<const std::string&>());
        case nlohmann::json::value_t::binary:
            return false;
        default:
            append_scalar(out, value);
            return true;
    }
}

template <class Json>
std::string pretty(const Json& value) {
    std::string out;
    if (append_pretty(out, value, 0)) return out;
    return value.dump(2);  // nlohmann writes it, or throws in its own words
}

}  // namespace

void append_json(std::string& out, const nlohmann::json& value) { append_value(out, value); }
void append_json(std::string& out, const nlohmann::ordered_json& value) { append_value(out, value); }

void append_json_string(std::string& out, std::string_view text) {
    if (!well_formed_utf8(text)) {
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    append_escaped(out, text);
}

std::size_t json_string_content_size(std::string_view text) noexcept {
    std::size_t size = text.size();
    for (const char c : text) {
        const char escape = escapes[static_cast<unsigned char>(c)];
        if (escape != 0) size += escape == 'u' ? 5 : 1;
    }
    return size;
}

void wrap_json_string(std::string& text, std::string_view head, std::string_view tail) {
    if (!well_formed_utf8(text)) {
        std::string out(head);
        append_json_string(out, text);
        out += tail;
        text = std::move(out);
        return;
    }
    static constexpr char digits[] = "0123456789abcdef";
    const std::size_t raw = text.size();
    const std::size_t total = head.size() + 1 + json_string_content_size(text) + 1 + tail.size();
    text.resize(total);
    char* data = text.data();
    // Writing never overtakes reading: everything before the read position still needs at least as many bytes.
    std::size_t w = total;
    w -= tail.size();
    tail.copy(data + w, tail.size());
    data[--w] = '"';
    for (std::size_t r = raw; r-- > 0;) {
        const auto byte = static_cast<unsigned char>(data[r]);
        const char escape = escapes[byte];
        if (escape == 0) {
            data[--w] = static_cast<char>(byte);
        } else if (escape != 'u') {
            data[--w] = escape;
            data[--w] = '\\';
        } else {
            data[--w] = digits[byte & 0xf];
            data[--w] = digits[byte >> 4];
            data[--w] = '0';
            data[--w] = '0';
            data[--w] = 'u';
            data[--w] = '\\';
        }
    }
    data[--w] = '"';
    head.copy(data, head.size());
}

std::string pretty_json(const nlohmann::json& value) { return pretty(value); }
std::string pretty_json(const nlohmann::ordered_json& value) { return pretty(value); }

}  // namespace tarnwick
