// JSON text of a value, byte for byte what nlohmann's dump writes, but strings are escaped in runs instead
// of through its per-byte decoder: a tool's text is the bulk of every answer, written twice.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick {

// Compact, as dump(-1) with the replacing error handler.
void append_json(std::string& out, const nlohmann::json& value);
void append_json(std::string& out, const nlohmann::ordered_json& value);
// A JSON string; bytes that are not well-formed UTF-8 become U+FFFD as nlohmann replaces them.
void append_json_string(std::string& out, std::string_view text);

// Pretty, as dump(2): throws nlohmann's own type_error for a string that is not well-formed UTF-8.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

}  // namespace tarnwick
