#include "server/records/values.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "support/core/quote.hpp"
#include "support/core/texts/decoder.hpp"
#include "support/core/texts/records.hpp"

namespace tarnwick::server::records::detail {

namespace txt = texts::decoder;
using nlohmann::json;

namespace {

// Shortest text that reads back as the same double, never in exponent form, always with a decimal point:
// the shortest digits, moved into place and padded with zeros (1e23 is "100000000000000000000000.0").
std::string float_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return fmt::format("{}", value);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (text.starts_with('-')) out += '-', text.remove_prefix(1);
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
    const auto count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string with_value(std::string_view kind, std::string_view value) {
    std::string out(kind);
    out += value;
    out += txt::found_value_end;
    return out;
}

[[noreturn]] void fail(std::string_view head, const json& found, bool secret, std::string_view expected) {
    std::string message(head);
    message += describe_found(found, secret);
    message += txt::expected_separator;
    message += expected;
    throw DecodeFailure(message);
}

}  // namespace

std::string describe_found(const json& value, bool secret) {
    switch (value.type()) {
        case json::value_t::number_integer:
            return with_value(txt::found_integer,
                              secret ? std::string(txt::redacted) : std::to_string(value.get<std::int64_t>()));
        case json::value_t::number_unsigned:
            return with_value(txt::found_integer,
                              secret ? std::string(txt::redacted) : std::to_string(value.get<std::uint64_t>()));
        case json::value_t::number_float:
            return with_value(txt::found_float, secret ? std::string(txt::redacted) : float_text(value.get<double>()));
        case json::value_t::boolean:
            return with_value(txt::found_boolean,
                              secret ? txt::redacted : (value.get<bool>() ? std::string_view("true") : "false"));
        case json::value_t::string:
            return std::string(txt::found_string) +
                   quoted(secret ? txt::redacted : std::string_view(value.get_ref<const std::string&>()));
        case json::value_t::array:
            return std::string(txt::found_sequence);
        case json::value_t::object:
            return std::string(txt::found_map);
        case json::value_t::null:
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return std::string(txt::found_null);
}

json base_fragment(Base base, bool nullable) {
    auto typed = [nullable](std::string_view type) {
        json fragment = json::object();
        fragment["type"] = nullable ? json::array({type, "null"}) : json(type);
        return fragment;
    };
    switch (base) {
        case Base::text:
            return typed("string");
        case Base::int64: {
            json fragment = typed("integer");
            fragment["format"] = "int64";
            return fragment;
        }
        case Base::uint32: {
            json fragment = typed("integer");
            fragment["format"] = "uint32";
            fragment["minimum"] = 0;
            return fragment;
        }
        case Base::boolean:
            return typed("boolean");
        case Base::text_list: {
            json fragment = typed("array");
            fragment["items"] = {{"type", "string"}};
            return fragment;
        }
        case Base::text_map: {
            json fragment = typed("object");
            fragment["additionalProperties"] = {{"type", "string"}};
            return fragment;
        }
    }
    return typed("string");
}

json root_schema(std::string_view title, json properties, json required) {
    json schema = json::object();
    schema["$schema"] = texts::records::schema_dialect;
    schema["title"] = title;
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

void decode_value(const json& value, std::string& out, bool secret) {
    if (!value.is_string()) fail(txt::invalid_type, value, secret, txt::expected_string);
    out = value.get<std::string>();
}

void decode_value(const json& value, std::int64_t& out, bool secret) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<std::int64_t>();
        return;
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(txt::invalid_value, value, secret, txt::expected_i64);
        out = static_cast<std::int64_t>(n);
        return;
    }
    fail(txt::invalid_type, value, secret, txt::expected_i64);
}

void decode_value(const json& value, std::uint32_t& out, bool secret) {
    if (!value.is_number_integer()) fail(txt::invalid_type, value, secret, txt::expected_u32);
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max()) fail(txt::invalid_value, value, secret, txt::expected_u32);
        out = static_cast<std::uint32_t>(n);
        return;
    }
    const auto n = value.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
        fail(txt::invalid_value, value, secret, txt::expected_u32);
    out = static_cast<std::uint32_t>(n);
}

void decode_value(const json& value, bool& out, bool secret) {
    if (!value.is_boolean()) fail(txt::invalid_type, value, secret, txt::expected_boolean);
    out = value.get<bool>();
}

void decode_value(const json& value, std::vector<std::string>& out, bool secret) {
    if (!value.is_array()) fail(txt::invalid_type, value, secret, txt::expected_sequence);
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const json& item : value) decode_value(item, items.emplace_back(), secret);
    out = std::move(items);
}

void decode_value(const json& value, std::map<std::string, std::string>& out, bool secret) {
    if (!value.is_object()) fail(txt::invalid_type, value, secret, txt::expected_map);
    std::map<std::string, std::string> entries;
    for (auto it = value.begin(); it != value.end(); ++it) decode_value(it.value(), entries[it.key()], secret);
    out = std::move(entries);
}

void fail_missing(std::string_view field) {
    std::string message(txt::missing_field_head);
    message += field;
    message += txt::missing_field_tail;
    throw DecodeFailure(message);
}

void fail_not_object(const json& arguments) {
    fail(txt::invalid_type, arguments, false, txt::expected_map);
}

}  // namespace tarnwick::server::records::detail
