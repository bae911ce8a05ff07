/*
 * Turns a decoded record's fields into the path, query, page and body parts of a Forgejo request,
 * then hands them to the client. PartsBuilder takes each field under its parameter name, which
 * param_of resolves through the renames. add routes the value by what the operation declares, and
 * finish checks that every rename was used and every path slot filled, then applies the page size.
 * Wiring mistakes throw internal_error naming the operation id, because they come from the tool's
 * code, not the caller's input.
 */
#include "server/request.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "server/results.hpp"
#include "support/core/error.hpp"

namespace tarnwick::server {
namespace {

// Exact, case-sensitive match by linear search.
bool declares(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool body_declares(const forgejo::Operation& op, std::string_view name) {
    // An operation without a body declares no body members.
    if (!op.body) return false;
    return std::any_of(op.body->fields.begin(), op.body->fields.end(),
                       [&](const forgejo::Field& f) { return f.name == name; });
}

template <class... Args>
[[noreturn]] void misuse(const forgejo::Operation& op, fmt::format_string<Args...> what, Args&&... args) {
    // The message reads "request for <op id>: <detail>".
    throw Error(rpc_code::internal_error,
                fmt::format("request for {}: {}", op.id, fmt::format(what, std::forward<Args>(args)...)));
}

// The text a scalar travels as in a path segment or a query value.
std::string text_of(const forgejo::Operation& op, std::string_view field, const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Booleans and integers use their JSON text, so true becomes "true" and 42 becomes "42".
    // Floats, arrays, objects and null have no text form.
    if (value.is_boolean() || value.is_number_integer()) return value.dump();
    misuse(op, "field `{}` has no text form", field);
}

}  // namespace

void RequestParts::set_query(std::string_view name, std::optional<std::string> value) {
    // Any existing entries of that name are removed first, so exactly one remains, even when
    // `value` is unset.
    std::erase_if(query, [&](const forgejo::QueryParam& q) { return q.name == name; });
    query.push_back({name, std::move(value)});
}

namespace detail {

PartsBuilder::PartsBuilder(const forgejo::Operation& op, std::initializer_list<Rename> renames,
                           std::optional<PageSize> size)
    : op_(op), renames_(renames), renames_used_(renames.size()), size_(size), path_(op.path_params.size()) {}

std::string_view PartsBuilder::param_of(std::string_view field) {
    std::string_view param = field;
    // Every rename for this field applies in turn, so the last one wins, and all of them are
    // marked used.
    for (std::size_t i = 0; i < renames_.size(); ++i) {
        if (renames_.begin()[i].field != field) continue;
        param = renames_.begin()[i].param;
        renames_used_[i] = true;
    }
    return param;
}

void PartsBuilder::add(std::string_view field, std::string_view param, nlohmann::json value) {

    // Path parameters are checked first, so a name declared both in the path and in the query goes
    // to the path.
    auto at = std::find(op_.path_params.begin(), op_.path_params.end(), param);
    if (at != op_.path_params.end()) {
        if (value.is_null()) misuse(op_, "path field `{}` is unset", field);
        path_[static_cast<std::size_t>(at - op_.path_params.begin())] = forgejo::PathArg{field, text_of(op_, field, value)};
        return;
    }
    if (param == "page" && declares(op_.query_params, "page")) {
        if (!value.is_null() && !value.is_number_unsigned()) misuse(op_, "field `{}` is no page number", field);
        // An unset page becomes 1, while a given 0 stays 0. Negative and non-integer values were
        // refused just above.
        parts_.paging.page = value.is_null() ? 1u : value.get<std::uint32_t>();
        return;
    }
    // "limit" never comes from a field; only the PageSize passed to the constructor sets it, in
    // finish.
    if (param != "limit" && declares(op_.query_params, param)) {
        if (value.is_array()) {
            // An array repeats the parameter once per item; for example, ["a", "b"] gives two
            // query entries.
            for (const auto& item : value) parts_.query.push_back({param, text_of(op_, field, item)});
        } else if (!value.is_null()) {
            parts_.query.push_back({param, text_of(op_, field, value)});
        }
        return;
    }
    if (body_declares(op_, param)) {
        // Null body members are left out entirely rather than sent as null.
        if (!value.is_null()) parts_.body[std::string(param)] = std::move(value);
        return;
    }
    misuse(op_, "field `{}` matches no parameter or body member", field);
}

RequestParts PartsBuilder::finish() && {
    // A rename that never matched a field points at a field the record lacks.
    for (std::size_t i = 0; i < renames_.size(); ++i)
        if (!renames_used_[i]) misuse(op_, "renamed field `{}` is not in the record", renames_.begin()[i].field);
    for (std::size_t i = 0; i < path_.size(); ++i) {
        if (!path_[i]) misuse(op_, "no field for path parameter `{}`", op_.path_params[i]);
        parts_.path.push_back(std::move(*path_[i]));
    }
    if (size_) {
        // A page size is refused when the operation declares no "limit" query parameter.
        if (!declares(op_.query_params, "limit")) misuse(op_, "the operation takes no page size");
        parts_.paging.limit = size_->limit;
    }
    return std::move(parts_);
}

}  // namespace detail

forgejo::Reply send(const forgejo::Client& client, const forgejo::Operation& op, RequestParts parts) {
    // The body is passed only when the operation declares one.
    return client.call(op, std::move(parts.path), std::move(parts.query), op.body ? &parts.body : nullptr,
                       parts.paging);
}

forgejo::Reply send(const forgejo::Client& client, const forgejo::Operation& op, RequestParts parts,
                    const forgejo::Upload& file) {
    // An upload sends the file in place of the body and passes no paging.
    return client.upload(op, std::move(parts.path), std::move(parts.query), file);
}

forgejo::Reply send(const forgejo::Client& client, const forgejo::Operation& op, RequestParts parts,
                    net::BodySink& sink) {
    return client.call(op, std::move(parts.path), std::move(parts.query), op.body ? &parts.body : nullptr,
                       parts.paging, &sink);
}

std::string answer(const forgejo::Client& client, const forgejo::Operation& op, RequestParts parts,
                   const forgejo::Masked* masked) {
    try {
        // The client writes the reply as text, using the masked description when one is given.
        return client.show(op, std::move(parts.path), std::move(parts.query), op.body ? &parts.body : nullptr,
                           parts.paging, masked);
    } catch (const nlohmann::json::exception& e) {
        throw internal(e);  // a value nlohmann cannot write, as json() reports it
    }
}

std::string answer(forgejo::Pages listing) {
    try {
        return listing.show();
    } catch (const nlohmann::json::exception& e) {
        throw internal(e);  // a value nlohmann cannot write, as json() reports it
    }
}

forgejo::Pages pages(const forgejo::Client& client, const forgejo::Operation& op, RequestParts parts) {
    // An every-page listing must carry no page or page size, whether set by a page field or by a
    // PageSize.
    if (parts.paging.page || parts.paging.limit) misuse(op, "an every-page listing takes no page or page size");
    return client.pages(op, std::move(parts.path), std::move(parts.query));
}

}  // namespace tarnwick::server
