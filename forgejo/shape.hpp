// Reading Forgejo's answers: a strict JSON parse that keeps member order and marks repeated keys,
// and the shaping of a parsed value onto a generated type.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "forgejo/schema.hpp"

namespace forgejo {

// Parses one JSON document (UTF-8, nothing after it). A key given twice in one object keeps its
// place but its value becomes a discarded value, so shaping can refuse it. nullopt: not JSON, or
// nested deeper than max_json_depth.
std::optional<nlohmann::ordered_json> parse_json(std::string_view text);

// The value written onto `type`: records carry every declared field in declared order (null when
// absent), undeclared members are dropped, URL, date-time and enumeration fields are checked and
// normalised. Throws Error(-32603) "the response from forgejo was not properly structured".
// The parts of `value` that are kept move into the result.
nlohmann::ordered_json shape(const Type& type, nlohmann::ordered_json value);
nlohmann::ordered_json shape(const Record& record, nlohmann::ordered_json value);

}  // namespace forgejo
