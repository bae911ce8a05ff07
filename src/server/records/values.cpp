/*
 * Turns JSON argument values into the C++ types a parameter record may hold, and builds the schema
 * pieces for those types. Each decode_value overload first checks the JSON kind and then the
 * range. On failure it throws DecodeFailure, whose text comes from found::invalid_type or
 * found::invalid_value, joined with describe_found's account of the bad value and an expected-type
 * text. The secret flag is carried all the way through, so the value's own text can be replaced by
 * the redacted text. base_fragment and root_schema produce the per-field and whole-record schema
 * objects that record.hpp puts together.
 */
#include "server/records/values.hpp"

#include <limits>

#include "support/core/found.hpp"
#include "support/core/texts/decoder.hpp"
#include "support/core/texts/records.hpp"

namespace tarnwick::server::records::detail {

namespace txt = texts::decoder;
using nlohmann::json;

namespace {

// Every failure throws from here. The formatter gets the description of what was found and the
// expected text. [[noreturn]] lets callers go on as if the value converted.
[[noreturn]] void fail(std::string (*message)(std::string_view, std::string_view), const json& value, bool secret,
                       std::string_view expected) {
    throw DecodeFailure(message(describe_found(value, secret), expected));
}

}  // namespace

std::string describe_found(const json& value, bool secret) {
    using found::Kind;
    // Redaction replaces only the value's text, never its kind. A secret string still reads as a
    // string, with the redacted text in place of its contents.
    const auto shown = [secret](std::string plain) { return secret ? std::string(txt::redacted) : std::move(plain); };
    switch (value.type()) {
        case json::value_t::number_integer:
            return found::value(Kind::integer, shown(std::to_string(value.get<std::int64_t>())));
        // Unsigned values are read as uint64, so a number above the int64 maximum, such as
        // 18446744073709551615, prints in full.
        case json::value_t::number_unsigned:
            return found::value(Kind::integer, shown(std::to_string(value.get<std::uint64_t>())));
        case json::value_t::number_float:
            return found::value(Kind::floating, shown(found::float_text(value.get<double>())));
        case json::value_t::boolean:
            return found::value(Kind::boolean, shown(value.get<bool>() ? "true" : "false"));
        case json::value_t::string:
            return found::value(Kind::string, shown(value.get<std::string>()));
        // Arrays and objects are named by kind only, so their contents never appear, whatever the
        // secret flag.
        case json::value_t::array:
            return found::value(Kind::sequence, {});
        case json::value_t::object:
            return found::value(Kind::map, {});
        // Null, binary and discarded values leave the switch and are described as null below.
        case json::value_t::null:
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return found::value(Kind::null, {});
}

// A nullable field's "type" becomes a two-item array, such as ["string", "null"], so that an
// explicit null passes the schema.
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
            // The schema states minimum 0 because the uint32 decoder rejects negative numbers.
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
    // Reached only for a value outside the enum; the fragment then falls back to string.
    return typed("string");
}

json root_schema(std::string_view title, json properties, json required) {
    json schema = json::object();
    schema["$schema"] = texts::records::schema_dialect;
    schema["title"] = title;
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // A record whose fields are all optional or defaulted gets no "required" key at all, rather
    // than an empty array.
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

void decode_value(const json& value, std::string& out, bool secret) {
    if (!value.is_string()) fail(found::invalid_type, value, secret, txt::expected_string);
    out = value.get<std::string>();
}

// The overload taken when decode has non-const arguments. The string is moved out, so `value`
// keeps a moved-from string afterwards.
void decode_value(json& value, std::string& out, bool secret) {
    if (!value.is_string()) fail(found::invalid_type, value, secret, txt::expected_string);
    out = std::move(value.get_ref<std::string&>());
}

void decode_value(const json& value, std::int64_t& out, bool secret) {
    // nlohmann counts unsigned numbers as integers too, so the unsigned ones are kept out here and
    // range-checked below. A float such as 5.0 fails as a wrong type.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<std::int64_t>();
        return;
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // For example, 9223372036854775808 is an integer but does not fit, so it is reported as an
        // invalid value rather than a wrong type.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(found::invalid_value, value, secret, txt::expected_i64);
        out = static_cast<std::int64_t>(n);
        return;
    }
    fail(found::invalid_type, value, secret, txt::expected_i64);
}

void decode_value(const json& value, std::uint32_t& out, bool secret) {
    // The kind check comes first, so floats and strings fail as a wrong type before any range
    // check runs.
    if (!value.is_number_integer()) fail(found::invalid_type, value, secret, txt::expected_u32);
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max()) fail(found::invalid_value, value, secret, txt::expected_u32);
        out = static_cast<std::uint32_t>(n);
        return;
    }
    const auto n = value.get<std::int64_t>();
    // Signed values need both bounds checked. For example, -1 and 4294967296 both fail as invalid
    // values.
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
        fail(found::invalid_value, value, secret, txt::expected_u32);
    out = static_cast<std::uint32_t>(n);
}

void decode_value(const json& value, bool& out, bool secret) {
    if (!value.is_boolean()) fail(found::invalid_type, value, secret, txt::expected_boolean);
    out = value.get<bool>();
}

void decode_value(const json& value, std::vector<std::string>& out, bool secret) {
    if (!value.is_array()) fail(found::invalid_type, value, secret, txt::expected_sequence);
    // Items are decoded into a local vector and assigned only once all have converted, so a
    // failure leaves `out` untouched. A bad item is described on its own, under the field's secret
    // flag.
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const json& item : value) decode_value(item, items.emplace_back(), secret);
    out = std::move(items);
}

void decode_value(const json& value, std::map<std::string, std::string>& out, bool secret) {
    if (!value.is_object()) fail(found::invalid_type, value, secret, txt::expected_map);
    std::map<std::string, std::string> entries;
    // entries[key] inserts an empty string that decode_value then fills. JSON object keys are
    // unique, so no entry is overwritten.
    for (auto it = value.begin(); it != value.end(); ++it) decode_value(it.value(), entries[it.key()], secret);
    out = std::move(entries);
}

void fail_missing(std::string_view field) {
    // The message is head + field name + tail. The name is never redacted, since only values are
    // secret.
    std::string message(txt::missing_field_head);
    message += field;
    message += txt::missing_field_tail;
    throw DecodeFailure(message);
}

void fail_not_object(const json& arguments) {
    // The whole argument value belongs to no field, so it is never treated as secret.
    fail(found::invalid_type, arguments, false, txt::expected_map);
}

}  // namespace tarnwick::server::records::detail
