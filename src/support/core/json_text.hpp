// JSON text of a value, byte for byte what nlohmann's dump writes, but strings are escaped in runs instead
// of through its per-byte decoder: a tool's text is the bulk of every answer, written twice.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick {

// Compact, as dump(-1) with the replacing error handler.
void append_json(std::string& out, const nlohmann::json& value);
void append_json(std::string& out, const nlohmann::ordered_json& value);
// A JSON string; bytes that are not well-formed UTF-8 become U+FFFD as nlohmann replaces them.
void append_json_string(std::string& out, std::string_view text);

// Bytes inside the quotes of the JSON string of well-formed UTF-8 text; pieces of a text add up.
std::size_t json_string_content_size(std::string_view text) noexcept;
// `text` becomes head + its JSON string (as append_json_string writes it) + tail. Well-formed text of at
// least wrap_in_place_from bytes is escaped from the back without a second buffer when its capacity holds
// the result; a shorter one is written into a new buffer in one pass.
void wrap_json_string(std::string& text, std::string_view head, std::string_view tail);
inline constexpr std::size_t wrap_in_place_from = std::size_t{1} << 20;

// Pretty, as dump(2): throws nlohmann's own type_error for a string that is not well-formed UTF-8.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

}  // namespace tarnwick
