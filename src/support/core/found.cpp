/*
 * Formats how decoding messages name the value they found: a kind's name, the kind with its shown
 * value, and the invalid type and invalid value sentences, all worded from the decoder texts.
 * float_text produces a double in positional decimal with the shortest digits that read back the
 * same. It does this by reworking the scientific form from to_chars.
 */
#include "support/core/found.hpp"

#include <charconv>

#include <fmt/format.h>

#include "support/core/quote.hpp"
#include "support/core/texts/decoder.hpp"

namespace tarnwick::found {

namespace txt = texts::decoder;

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::integer: return txt::found_integer;
        case Kind::floating: return txt::found_float;
        case Kind::boolean: return txt::found_boolean;
        case Kind::string: return txt::found_string;
        // null falls through to the return after the switch, which names it as well.
        case Kind::null: break;
        case Kind::sequence: return txt::found_sequence;
        case Kind::map: return txt::found_map;
    }
    return txt::found_null;
}

std::string value(Kind kind, std::string_view shown) {
    switch (kind) {
        case Kind::integer:
        case Kind::floating:
        case Kind::boolean: return fmt::format(txt::found_with_value, kind_name(kind), shown);
        // Strings are quoted; integers, floats and booleans appear exactly as shown.
        case Kind::string: return fmt::format(txt::found_with_text, kind_name(kind), quoted(shown));
        case Kind::null:
        case Kind::sequence:
        // These kinds carry no value and get their bare name from the return below.
        case Kind::map: break;
    }
    return std::string(kind_name(kind));
}

std::string float_text(double number) {
    char buffer[64];
    // The shortest scientific form, such as "1.5e-07"; if to_chars fails, fmt's default formatting
    // is used instead.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    if (ec != std::errc()) return fmt::format("{}", number);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (text.starts_with('-')) out += '-', text.remove_prefix(1);
    const std::size_t e = text.find('e');
    std::string digits;
    // Keeps the mantissa digits without the point: "1.5" gives "15".
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    // A leading '+' is stripped because from_chars does not accept one; a '-' is parsed.
    if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // For 1.5e-07 the point is -6; for 1e+23 it is 24.
    const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
    const auto count = static_cast<long>(digits.size());
    // Leading zeros are written after "0.": for -1.5e-7, "-0." plus six zeros plus "15" gives
    // "-0.00000015".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    } else {
        // Otherwise the point splits the digits: 1.25e+01 gives "12.5".
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format(txt::invalid_type, found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format(txt::invalid_value, found, expected);
}

}  // namespace tarnwick::found
