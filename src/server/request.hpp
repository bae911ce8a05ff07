// Forgejo requests built from a tool's parameter record: every field is matched by name to the operation's
// path parameters, query parameters or body record, so a plain tool names the operation and passes its record.
//
//   return answer(s.api(), forgejo::op::repoGet, p);                                  // path from owner, repo
//   return answer(s.api(), forgejo::op::repoGetWikiPage, p, {{"page", "pageName"}});
//   return answer(s.api(), forgejo::op::repoListTags, p, PageSize{20});                // page=p.page|1, limit=20
//   return answer(pages(s.api(), forgejo::op::repoGetWikiPages, p));                   // every page
//
// answer() gives the tool's text of the answer as it is; request() gives the reply for a handler that reads it.
// A handler that adds or transforms something builds the parts, changes only that, and sends them:
//
//   auto client = s.api();
//   RequestParts parts = request_parts(forgejo::op::userCurrentListRepos, p, PageSize{50});
//   parts.set_query("order_by", parse_enum_arg("order_by", p.order_by, orders));
//   return answer(client, forgejo::op::userCurrentListRepos, std::move(parts));
//
// Matching, for each field under its argument name (or the API name a Rename gives it):
//   - a path parameter of the operation: the text, or the decimal integer; an unset optional is a fault;
//   - `page` where the operation takes "page": paging.page, the value or 1 when unset (the chosen-page form);
//   - another query parameter: its text form (true/false, decimal); a list repeats the parameter; unset is left out;
//   - a member of the operation's body record: the JSON value; unset is left out, and the client then sends it
//     as null like every other declared member the body does not set;
//   - nothing else: a field that matches nothing is a fault, unless `unsent("field")` says the handler keeps it.
// A fault is a programming error: Error -32603 naming the operation and the field, before any request.
// Matching runs before the client checks path segments ("." and ".."), so refusals keep their order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "forgejo/client.hpp"
#include "server/records/record.hpp"

namespace tarnwick::server {

// A record field that travels under another API name; an empty `param` keeps the field out of the request.
struct Rename {
    std::string_view field;
    std::string_view param;
};

// The handler uses the field itself; it is not sent.
constexpr Rename unsent(std::string_view field) { return {field, {}}; }

// The fixed page size of a chosen-page-fixed-size listing, sent as "limit" after "page".
struct PageSize {
    std::uint32_t limit = 0;
};

struct RequestParts {
    std::vector<forgejo::PathArg> path;     // in the operation's template order
    std::vector<forgejo::QueryParam> query;
    nlohmann::json body = nlohmann::json::object();  // only the members set; sent when the operation has a body
    forgejo::Paging paging;

    // Replaces every value of query parameter `name` with `value` (unset: the parameter is left out).
    void set_query(std::string_view name, std::optional<std::string> value);
};

namespace detail {

// Collects one record's fields into parts; the non-template half of request_parts.
class PartsBuilder {
public:
    PartsBuilder(const forgejo::Operation& op, std::initializer_list<Rename> renames, std::optional<PageSize> size);
    // The parameter `field` goes to, as renamed; empty for a field the handler keeps, which is so never
    // converted (an upload's content may be a hundred megabytes).
    std::string_view param_of(std::string_view field);
    // `value` is null for an unset optional; `param` is what param_of gave.
    void add(std::string_view field, std::string_view param, nlohmann::json value);
    RequestParts finish() &&;

private:
    const forgejo::Operation& op_;
    std::initializer_list<Rename> renames_;
    std::vector<bool> renames_used_;
    std::optional<PageSize> size_;
    std::vector<std::optional<forgejo::PathArg>> path_;
    RequestParts parts_;
};

template <class M>
nlohmann::json field_value(const M& member) {
    if constexpr (records::detail::Unwrap<M>::optional)
        return member ? nlohmann::json(*member) : nlohmann::json(nullptr);
    else
        return nlohmann::json(member);
}

}  // namespace detail

template <records::ParamRecord P>
RequestParts request_parts(const forgejo::Operation& op, const P& params, std::initializer_list<Rename> renames,
                           std::optional<PageSize> size) {
    detail::PartsBuilder builder(op, renames, size);
    const auto add = [&](const auto& f) {
        const std::string_view param = builder.param_of(f.name);
        if (!param.empty()) builder.add(f.name, param, detail::field_value(params.*f.member));
    };
    std::apply([&](const auto&... f) { (add(f), ...); }, P::fields.fields);
    return std::move(builder).finish();
}

template <records::ParamRecord P>
RequestParts request_parts(const forgejo::Operation& op, const P& params, std::initializer_list<Rename> renames = {}) {
    return request_parts(op, params, renames, std::nullopt);
}

template <records::ParamRecord P>
RequestParts request_parts(const forgejo::Operation& op, const P& params, PageSize size) {
    return request_parts(op, params, {}, size);
}

// Sends built parts: the JSON body when the operation takes one.
forgejo::Reply send(const forgejo::Client& client, const forgejo::Operation& op, RequestParts parts);
// Sends built parts with a multipart body instead; the parts' JSON body is not used.
forgejo::Reply send(const forgejo::Client& client, const forgejo::Operation& op, RequestParts parts,
                    const forgejo::Upload& file);
// Sends built parts with a success answer's body going to `sink` as it arrives (a download).
forgejo::Reply send(const forgejo::Client& client, const forgejo::Operation& op, RequestParts parts,
                    net::BodySink& sink);
// Every page of a listing over built parts; parts carrying paging are a fault, the listing pages itself.
forgejo::Pages pages(const forgejo::Client& client, const forgejo::Operation& op, RequestParts parts);

template <records::ParamRecord P>
forgejo::Reply request(const forgejo::Client& client, const forgejo::Operation& op, const P& params,
                       std::initializer_list<Rename> renames = {}) {
    return send(client, op, request_parts(op, params, renames, std::nullopt));
}

template <records::ParamRecord P>
forgejo::Reply request(const forgejo::Client& client, const forgejo::Operation& op, const P& params, PageSize size) {
    return send(client, op, request_parts(op, params, {}, size));
}

template <records::ParamRecord P>
forgejo::Reply request(const forgejo::Client& client, const forgejo::Operation& op, const P& params,
                       std::initializer_list<Rename> renames, PageSize size) {
    return send(client, op, request_parts(op, params, renames, size));
}

template <records::ParamRecord P>
forgejo::Pages pages(const forgejo::Client& client, const forgejo::Operation& op, const P& params,
                     std::initializer_list<Rename> renames = {}) {
    return pages(client, op, request_parts(op, params, renames));
}

// The tool's text for a request whose answer it shows as it is: what json(send(client, op, parts).value)
// gives, written straight from Forgejo's answer without building the value; a `masked` field is shown masked.
std::string answer(const forgejo::Client& client, const forgejo::Operation& op, RequestParts parts,
                   const forgejo::Masked* masked = nullptr);
// The tool's text of every item of a listing: what json(listing.all()) gives, written page by page.
std::string answer(forgejo::Pages listing);

template <records::ParamRecord P>
std::string answer(const forgejo::Client& client, const forgejo::Operation& op, const P& params,
                   std::initializer_list<Rename> renames = {}) {
    return answer(client, op, request_parts(op, params, renames, std::nullopt));
}

template <records::ParamRecord P>
std::string answer(const forgejo::Client& client, const forgejo::Operation& op, const P& params, PageSize size) {
    return answer(client, op, request_parts(op, params, {}, size));
}

template <records::ParamRecord P>
std::string answer(const forgejo::Client& client, const forgejo::Operation& op, const P& params,
                   std::initializer_list<Rename> renames, PageSize size) {
    return answer(client, op, request_parts(op, params, renames, size));
}

}  // namespace tarnwick::server
