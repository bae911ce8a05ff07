// Reading Forgejo's answers: a strict JSON parse that keeps member order and marks repeated keys,
// and the shaping of a parsed value onto a generated type. Free-form objects (any and map) come out with their
// keys in byte order, as a sorted map holds them, a key written twice with its last value; records keep their
// declared order, and a declared field written twice fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "forgejo/schema.hpp"

namespace tarnwick {
class PrettyJsonWriter;
}

namespace forgejo {

// A text field of one record that an answer shows as `shown` wherever Forgejo sends it non-empty: a credential
// of which the answer tells only that it is set.
struct Masked {
    const Record* record;
    std::string_view field;
    std::string_view shown;
};

// Parses one JSON document (UTF-8, nothing after it) as it stands, for a reader that judges it itself: a key
// given twice in one object keeps its first place but its value becomes a discarded value. nullopt: not JSON,
// or nested deeper than max_json_depth.
std::optional<nlohmann::ordered_json> parse_json(std::string_view text);

// The answer `text`, parsed as parse_json reads it, written onto `type`: records carry every declared field
// in declared order (null when absent), undeclared members are dropped, URL, date-time and enumeration
// fields are checked and normalised, and a `masked` field is shown masked. nullopt when the text is not JSON
// (the parsed value itself is never built). Throws Error(-32603) "the response from forgejo was not properly
// structured" when it does not fit, and for a bare null unless `type` is any: a null is no record or list,
// though their fields may be.
std::optional<nlohmann::ordered_json> shape_answer(const Type& type, std::string_view text,
                                                   const Masked* masked = nullptr);
// The same answer as the tool's text, as tarnwick::pretty_json writes the shaped value, but written straight
// from the answer: the value itself is never built.
std::optional<std::string> shape_answer_text(const Type& type, std::string_view text, const Masked* masked = nullptr);
// The items of a list answer, each written into `out` as the tool's text of that list holds it, without the
// brackets around them, so that the pages of a listing make one text; returns how many. nullopt when the text
// is not JSON; throws as shape_answer does when it is not a list of `list`'s element type.
std::optional<std::size_t> shape_items_text(const Type& list, std::string_view text, tarnwick::PrettyJsonWriter& out);

}  // namespace forgejo
