// The one nesting bound of every JSON input (MCP messages, Forgejo answers, the token endpoint,
// keys.json): deeper documents are refused while they are parsed, before any code recurses over them.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick {

// Objects and arrays nested this deep are accepted; one level more is refused.
inline constexpr std::size_t max_json_depth = 128;

// One JSON document (nothing after it); a discarded value when it is not JSON or nests deeper than
// max_json_depth. Never throws for what the text holds.
nlohmann::json parse_json_bounded(std::string_view text);

}  // namespace tarnwick
