// The Forgejo REST client: one request per generated operation, the status table of that operation,
// the answer shaped onto its result record, and the every-page listing. All failures throw
// tarnwick::Error with code -32603, except a "." or ".." path argument (-32600, before any request).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "forgejo/generated/operations.hpp"
#include "forgejo/generated/records.hpp"
#include "forgejo/schema.hpp"
#include "support/net/body_source.hpp"
#include "support/net/http_client.hpp"
#include "support/url/url.hpp"

namespace forgejo {

struct Masked;  // forgejo/shape.hpp

// One path argument; `argument` is the tool argument's name, used in messages.
struct PathArg {
    std::string_view argument;
    std::string value;
};

// One query parameter of the operation; unset ones are left out, "" is sent with an empty value.
// A name may repeat (sent in the order given); "page" and "limit" go through Paging instead.
struct QueryParam {
    std::string_view name;
    std::optional<std::string> value;
};

// "page" and "limit", sent after the operation's own parameters, each only when set. With `total`, the answer's
// "x-total-count", when sent, must be a decimal number; no other single request reads it.
struct Paging {
    std::optional<std::uint32_t> page, limit;
    bool total = false;
};

// A multipart/form-data body of one file part without a content type of its own.
struct Upload {
    std::string_view field;      // form field name
    std::string_view file_name;  // the part's file name
    std::string_view bytes;      // the content, unless `file` is set
    const tarnwick::net::SourceFile* file = nullptr;  // the content, read from disk while it is sent
};

struct Reply {
    long status = 0;
    nlohmann::ordered_json value;  // the shaped answer for JSON results; the text for text results; else null
    std::string body;              // the body as received
    std::vector<tarnwick::net::Header> headers;
};

class Pages;

class Client {
public:
    using Transport = std::function<tarnwick::net::Response(const tarnwick::net::Request&)>;

    // Throws Error "scheme must be http or https" / "API key should be ascii" (token with control bytes).
    Client(tarnwick::url::Url base, std::optional<std::string> token, Transport transport = tarnwick::net::send);

    const tarnwick::url::Url& base() const noexcept { return base_; }

    // The same client, its requests bound by `limits` instead of the defaults.
    Client with_limits(const tarnwick::net::TimeLimits& limits) const;

    // `body` holds only the fields the caller sets; every other declared field of the operation's
    // option record is sent as null. A key the record does not declare throws.
    // With `sink`, the body of an answer with one of the operation's success statuses goes there as it
    // arrives (the reply then holds no body and no value); any other answer is read and judged as always.
    Reply call(const Operation& op, std::vector<PathArg> path, std::vector<QueryParam> query = {},
               const nlohmann::json* body = nullptr, Paging paging = {},
               tarnwick::net::BodySink* sink = nullptr) const;

    // The same request, answering with its reply's value as the tool's text (as tarnwick::pretty_json writes
    // it), written straight from the answer without building the value; a `masked` field is shown masked.
    std::string show(const Operation& op, std::vector<PathArg> path, std::vector<QueryParam> query = {},
                     const nlohmann::json* body = nullptr, Paging paging = {}, const Masked* masked = nullptr) const;

    // The same request with a multipart/form-data body.
    Reply upload(const Operation& op, std::vector<PathArg> path, std::vector<QueryParam> query,
                 const Upload& file) const;

    // Every item of every page of a list operation, fetched lazily page by page.
    Pages pages(const Operation& op, std::vector<PathArg> path, std::vector<QueryParam> query = {}) const;

    // A plain GET of any URL with this client's headers; the status is the caller's to judge, and `sink`
    // decides which answers' bodies it takes.
    tarnwick::net::Response fetch(const tarnwick::url::Url& url, tarnwick::net::BodySink* sink = nullptr) const;

private:
    friend class Pages;
    tarnwick::net::Request request(const Operation& op, const std::vector<PathArg>& path,
                                   const std::vector<QueryParam>& query, Paging paging) const;
    tarnwick::net::Request request_with_body(const Operation& op, const std::vector<PathArg>& path,
                                             const std::vector<QueryParam>& query, const nlohmann::json* body,
                                             Paging paging) const;
    // With `shown`, a JSON or text result goes there as its pretty text, and the reply holds no value.
    // With `unshaped`, a JSON result stays in the reply's body, unread.
    Reply exchange(const Operation& op, tarnwick::net::Request request, tarnwick::net::BodySink* sink = nullptr,
                   std::string* shown = nullptr, bool unshaped = false, const Masked* masked = nullptr) const;
    std::vector<tarnwick::net::Header> common_headers() const;

    tarnwick::url::Url base_;
    std::optional<std::string> token_;
    Transport transport_;
    tarnwick::net::TimeLimits limits_;
};

// A lazy sequence over the items of all pages; the first request goes out on the first next().
class Pages {
public:
    // The next item, or nullopt once the listing has ended. Throws on the first failed page.
    std::optional<nlohmann::ordered_json> next();
    // Every remaining item as one JSON array.
    nlohmann::ordered_json all();
    // Every item of a listing not yet read, as tarnwick::pretty_json writes all(): written page by page straight
    // from each answer, so that only one page's answer is held beside the text.
    std::string show();

private:
    friend class Client;
    Pages(Client client, const Operation& op, std::vector<PathArg> path, std::vector<QueryParam> query);
    bool fetch_page();
    // Fetches the next page and gives its reply (its JSON result unshaped when `unshaped`) to `take`, which
    // returns how many items the page held.
    std::size_t next_reply(bool unshaped, const std::function<std::size_t(Reply&)>& take);

    Client client_;
    const Operation* op_;
    std::vector<PathArg> path_;
    std::vector<QueryParam> query_;
    nlohmann::ordered_json items_ = nlohmann::ordered_json::array();
    std::size_t cursor_ = 0;
    std::uint64_t received_ = 0;
    std::uint32_t next_page_ = 1;
    bool done_ = false;
};

// The first value of an integer header (name in any letter case): a decimal signed 64-bit number,
// optionally signed. nullopt when absent; present but no such number throws "not properly structured".
std::optional<std::int64_t> integer_header(const std::vector<tarnwick::net::Header>& headers, std::string_view name);

// Refuses "." and ".." as a path segment (code -32600), naming the argument.
void check_path_segment(const PathArg& arg);

}  // namespace forgejo
