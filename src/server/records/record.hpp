// Parameter records declared once: the `fields` declaration of a record gives both its input schema
// and its argument decoder, so the two cannot drift apart.
//
//   struct TagNameParams {
//       std::string owner, repo, name;
//       static constexpr auto fields = record("TagNameParams",
//           repo_scope<TagNameParams>(),                       // owner, repo with the shared descriptions
//           field("name", &TagNameParams::name, "Tag name."));
//   };
//
// The member type gives the field's kind: std::string, std::int64_t and std::vector<std::string> are
// required; std::optional<T> of those, of std::uint32_t, bool and std::map<std::string, std::string> is
// optional (omitted or null means unset). `.with_default()` makes a field optional with the value of a
// default-constructed record; `.secret()` keeps the field's value out of every decoder message.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/records/values.hpp"

namespace tarnwick::server::records {

template <class R, class M>
struct Field {
    using record_type = R;
    using member_type = M;
    using value_type = typename detail::Unwrap<M>::type;
    static constexpr bool is_optional = detail::Unwrap<M>::optional;
    static constexpr detail::Base base = detail::base_of<value_type>();

    std::string_view name;
    M R::*member;
    std::string_view description;  // empty: the fragment has no "description"
    bool defaulted = false;
    bool is_secret = false;

    // Optional in the schema and on input; omitted, the member keeps its value in `R{}`.
    constexpr Field with_default() const {
        static_assert(!is_optional, "an optional field already has a default");
        Field out = *this;
        out.defaulted = true;
        return out;
    }
    constexpr Field secret() const {
        Field out = *this;
        out.is_secret = true;
        return out;
    }
    constexpr bool required() const { return !is_optional && !defaulted; }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, std::string_view description = {}) {
    return Field<R, M>{name, member, description};
}

template <class... F>
struct Record {
    std::string_view name;
    std::tuple<F...> fields;
};

namespace detail {
template <class... F>
constexpr bool distinct_names(const std::tuple<F...>& fields) {
    std::array<std::string_view, sizeof...(F)> names{};
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((names[i++] = f.name), ...); }, fields);
    for (std::size_t a = 0; a < names.size(); ++a)
        for (std::size_t b = a + 1; b < names.size(); ++b)
            if (names[a] == names[b]) return false;
    return true;
}
}  // namespace detail

namespace detail {
template <class T>
struct FieldGroup : std::false_type {};
template <class... F>
struct FieldGroup<std::tuple<F...>> : std::true_type {};

template <class Part>
constexpr auto as_fields(const Part& part) {
    if constexpr (FieldGroup<Part>::value)
        return part;
    else
        return std::tuple<Part>(part);
}

template <class First, class... Rest>
constexpr Record<First, Rest...> make_record(std::string_view name, std::tuple<First, Rest...> fields) {
    static_assert((std::is_same_v<typename First::record_type, typename Rest::record_type> && ...),
                  "all fields of a record must point into the same record type");
    return Record<First, Rest...>{name, fields};
}
}  // namespace detail

// Each part is a field or a tuple of fields (a group such as repo_scope<P>()), taken in the order given.
template <class... Parts>
constexpr auto record(std::string_view name, Parts... parts) {
    return detail::make_record(name, std::tuple_cat(detail::as_fields(parts)...));
}

template <class R>
concept ParamRecord = std::default_initializable<R> && requires {
    { R::fields.name } -> std::convertible_to<std::string_view>;
    std::tuple_size<decltype(R::fields.fields)>::value;
};

namespace detail {

template <class F>
void add_property(nlohmann::json& properties, nlohmann::json& required, const F& f) {
    nlohmann::json fragment = base_fragment(F::base, F::is_optional);
    if (!f.description.empty()) fragment["description"] = f.description;
    if constexpr (F::is_optional) {
        fragment["default"] = nullptr;
    } else {
        if (f.defaulted)
            fragment["default"] = typename F::record_type{}.*f.member;
        else
            required.push_back(f.name);
    }
    properties[std::string(f.name)] = std::move(fragment);
}

template <ParamRecord R>
nlohmann::json build_schema() {
    nlohmann::json properties = nlohmann::json::object();
    nlohmann::json required = nlohmann::json::array();
    std::apply([&](const auto&... f) { (add_property(properties, required, f), ...); }, R::fields.fields);
    return root_schema(R::fields.name, std::move(properties), std::move(required));
}

template <class F, class J, class R>
void decode_field(const F& f, J& value, R& out) {
    auto& target = out.*f.member;
    if constexpr (F::is_optional) {
        if (value.is_null()) {
            target.reset();
            return;
        }
        typename F::value_type decoded{};
        decode_value(value, decoded, f.is_secret);
        target = std::move(decoded);
    } else {
        decode_value(value, target, f.is_secret);
    }
}

}  // namespace detail

// The record's input schema, generated on first use and shared by every tool that takes the record.
template <ParamRecord R>
const nlohmann::json& schema_of() {
    static_assert(detail::distinct_names(R::fields.fields), "a record declares the same field name twice");
    static const nlohmann::json schema = detail::build_schema<R>();
    return schema;
}

// Decodes the call's arguments: keys in byte order (the first value that does not convert ends it), unknown
// keys skipped, then the first required field not given, in declaration order. Throws DecodeFailure. Given
// arguments that are not const, the strings the record takes are moved out of them rather than copied.
template <ParamRecord R, class J>
    requires std::same_as<std::remove_cvref_t<J>, nlohmann::json>
R decode(J&& arguments) {
    constexpr std::size_t count = std::tuple_size_v<decltype(R::fields.fields)>;
    if (!arguments.is_object()) detail::fail_not_object(arguments);
    R out{};
    std::array<bool, count> given{};
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const std::string& key = it.key();
        std::size_t index = 0;
        std::apply(
            [&](const auto&... f) {
                ((f.name == key ? (detail::decode_field(f, it.value(), out), given[index] = true) : false,
                  ++index),
                 ...);
            },
            R::fields.fields);
    }
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            ((f.required() && !given[index] ? detail::fail_missing(f.name) : void(), ++index), ...);
        },
        R::fields.fields);
    return out;
}

}  // namespace tarnwick::server::records
