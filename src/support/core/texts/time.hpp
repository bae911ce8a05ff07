// What the date and time parsers say about text they refuse.
#pragma once
#include <string_view>

namespace tarnwick::texts::time {

inline constexpr std::string_view invalid_literal = "a character literal was not valid";
inline constexpr std::string_view component_open = "the '";
inline constexpr std::string_view component_close = "' component could not be parsed";
inline constexpr std::string_view trailing = "unexpected trailing characters; the end of input was expected";
inline constexpr std::string_view not_in_range = " was not in range";

// Component names, as they appear inside the texts above.
inline constexpr std::string_view year = "year";
inline constexpr std::string_view month = "month";
inline constexpr std::string_view day = "day";
inline constexpr std::string_view hour = "hour";
inline constexpr std::string_view minute = "minute";
inline constexpr std::string_view second = "second";
inline constexpr std::string_view subsecond = "subsecond";
inline constexpr std::string_view offset_hour = "offset hour";
inline constexpr std::string_view offset_minute = "offset minute";

}  // namespace tarnwick::texts::time
