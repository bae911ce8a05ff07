// How a decoding message names the value it found, and the type and range messages around it. One wording
// for the argument decoder and the credential store's reader.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::found {

enum class Kind { integer, floating, boolean, string, null, sequence, map };

// "integer", "floating point", "string", ...
std::string_view kind_name(Kind kind);

// The kind with the value as it is shown: integer `5`, floating point `0.5`, boolean `true`, string "x"
// (quoted); null, sequence and map carry no value.
std::string value(Kind kind, std::string_view shown);

// A double in plain positional form with a decimal point, shortest digits that read back the same:
// 1e23 is "100000000000000000000000.0", -1.5e-7 is "-0.00000015".
std::string float_text(double number);

// "invalid type: <found>, expected <expected>"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>": a value of the right type outside the range.
std::string invalid_value(std::string_view found, std::string_view expected);

}  // namespace tarnwick::found
