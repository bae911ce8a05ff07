// The field types a parameter record may hold: their schema fragments and their conversion from JSON.
// Used through records/record.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::server::records {

// The decoder's message; the dispatcher puts its own prefix in front.
class DecodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

enum class Base { text, int64, uint32, boolean, text_list, text_map };

template <class T>
inline constexpr bool unsupported = false;

template <class T>
constexpr Base base_of() {
    if constexpr (std::is_same_v<T, std::string>) return Base::text;
    else if constexpr (std::is_same_v<T, std::int64_t>) return Base::int64;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return Base::uint32;
    else if constexpr (std::is_same_v<T, bool>) return Base::boolean;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return Base::text_list;
    else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return Base::text_map;
    else static_assert(unsupported<T>, "a record field must be text, int64, uint32, bool, a text list or a text map");
}

template <class M>
struct Unwrap {
    using type = M;
    static constexpr bool optional = false;
};
template <class T>
struct Unwrap<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};

// "type" (with "null" beside it when nullable) and the type's own members ("format", "items", ...).
nlohmann::json base_fragment(Base base, bool nullable);
// The object schema around the properties: dialect, title, type and, when not empty, "required".
nlohmann::json root_schema(std::string_view title, nlohmann::json properties, nlohmann::json required);

// Each throws DecodeFailure with the standard message; `secret` hides the value found.
void decode_value(const nlohmann::json& value, std::string& out, bool secret);
// The same, moving the string out of `value`: an upload's base64 text may be a hundred megabytes.
void decode_value(nlohmann::json& value, std::string& out, bool secret);
void decode_value(const nlohmann::json& value, std::int64_t& out, bool secret);
void decode_value(const nlohmann::json& value, std::uint32_t& out, bool secret);
void decode_value(const nlohmann::json& value, bool& out, bool secret);
void decode_value(const nlohmann::json& value, std::vector<std::string>& out, bool secret);
void decode_value(const nlohmann::json& value, std::map<std::string, std::string>& out, bool secret);

[[noreturn]] void fail_missing(std::string_view field);
[[noreturn]] void fail_not_object(const nlohmann::json& arguments);

// How a message names a value that was found: integer `5`, string "abc", null, sequence, ...
std::string describe_found(const nlohmann::json& value, bool secret);

}  // namespace detail
}  // namespace tarnwick::server::records
