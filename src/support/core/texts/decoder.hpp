// What the JSON decoders (tool arguments, the credential store) say when a value does not fit.
#pragma once
#include <string_view>

namespace tarnwick::texts::decoder {
inline constexpr std::string_view missing_field_head = "missing field `";  // + field name + "`"
inline constexpr std::string_view missing_field_tail = "`";
inline constexpr std::string_view invalid_type = "invalid type: {}, expected {}";  // found, expected
inline constexpr std::string_view invalid_value = "invalid value: {}, expected {}";  // a number out of range

// What was found: the kind and, between backquotes or double quotes, the value.
inline constexpr std::string_view found_with_value = "{} `{}`";
inline constexpr std::string_view found_with_text = "{} {}";  // the text already quoted
inline constexpr std::string_view found_integer = "integer";
inline constexpr std::string_view found_float = "floating point";
inline constexpr std::string_view found_boolean = "boolean";
inline constexpr std::string_view found_string = "string";
inline constexpr std::string_view found_null = "null";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";
// Stands for the value of a field that carries a secret.
inline constexpr std::string_view redacted = "<redacted>";

// What the field needs.
inline constexpr std::string_view expected_string = "a string";
inline constexpr std::string_view expected_i64 = "i64";
inline constexpr std::string_view expected_u32 = "u32";
inline constexpr std::string_view expected_boolean = "a boolean";
inline constexpr std::string_view expected_sequence = "a sequence";
inline constexpr std::string_view expected_map = "a map";
}  // namespace tarnwick::texts::decoder
