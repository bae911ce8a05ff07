// What the shared argument conversions say when they refuse a value.
#pragma once
#include <string_view>

namespace tarnwick::texts::arguments {
// "unknown " + argument + " `" + value + "`; expected one of " + allowed words
inline constexpr std::string_view unknown_word_head = "unknown ";
inline constexpr std::string_view unknown_word_value = " `";
inline constexpr std::string_view unknown_word_tail = "`; expected one of ";

inline constexpr std::string_view invalid_date = "invalid date (expected YYYY-MM-DD): ";  // + parser's fault

inline constexpr std::string_view cannot_read = "cannot read ";  // + path as given + ": " + OS text
inline constexpr std::string_view cannot_read_separator = ": ";
}  // namespace tarnwick::texts::arguments
