/*
 * Turns a generated Operation and the caller's arguments into an HTTP request below the API root
 * of the base URL, sends it through the client's Transport, and judges the answer by the
 * operation's success and error status tables. request builds the path and query,
 * request_with_body adds a JSON body filled out to every declared field, and upload adds a
 * multipart body; exchange then sends and either shapes a success body onto its result type or
 * throws an Error built from the documented error record. Pages repeats exchanges with rising page
 * numbers until a page is empty or the total-count header's total has been received. Failures
 * throw tarnwick::Error, with the internal code except for a refused path segment.
 */
#include "forgejo/client.hpp"

#include <algorithm>
#include <charconv>
#include <random>

#include "forgejo/shape.hpp"
#include "support/core/json_text.hpp"
#include "support/core/texts/forgejo_client.hpp"
#include "support/core/utf8.hpp"
#include "support/net/client_headers.hpp"

namespace forgejo {
namespace {

using nlohmann::ordered_json;
using tarnwick::Error;
namespace net = tarnwick::net;
namespace txt = tarnwick::texts::forgejo_client;
// Code of every Error thrown here except the path-segment refusal, which uses invalid_request.
constexpr int internal = tarnwick::rpc_code::internal_error;

// Thrown when an answer's body or header does not have the expected shape.
[[noreturn]] void malformed() { throw Error(internal, std::string(txt::not_structured)); }

// A caller that breaks the operation's contract; never Forgejo's fault.
[[noreturn]] void misuse(const Operation& op, const std::string& what) {
    throw Error(internal, "forgejo::" + std::string(op.id) + ": " + what);
}

// Appends the status and its reason phrase to a head text, e.g. head + "404 Not Found" for 404.
std::string status_text(std::string_view head, long status) {
    return std::string(head) + std::to_string(status) + " " + std::string(net::reason_phrase(status));
}

// Opening text of an error message per kind; status_only has none, and exchange throws before
// reaching this for that kind.
std::string_view kind_text(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::api_error: return txt::api_error;
    case ErrorKind::access_denied: return txt::access_denied;
    case ErrorKind::not_found: return txt::not_found;
    case ErrorKind::repo_archived: return txt::repo_archived;
    case ErrorKind::unauthorized: return txt::unauthorized;
    case ErrorKind::validation_failed: return txt::validation_failed;
    case ErrorKind::status_only: break;
    }
    return {};
}

// ASCII-only case-insensitive comparison for header names; bytes outside A–Z must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
               return lower(x) == lower(y);
           });
}

// The first header with the name in any letter case, or nullptr; later duplicates are never looked
// at.
const net::Header* find_header(const std::vector<net::Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (ascii_iequal(h.name, name)) return &h;
    }
    return nullptr;
}

// The base URL's path is a folder: "https://h/forgejo" and "https://h/forgejo/" both lead below it.
std::string api_root(const tarnwick::url::Url& base) {
    std::string root = base.without_credentials();  // credentials in the host setting never travel
    if (auto cut = root.find_first_of("?#"); cut != std::string::npos) root.erase(cut);
    // A slash is added only when missing, so both spellings of a folder base give the same root.
    if (root.empty() || root.back() != '/') root += '/';
    root += txt::api_prefix;
    return root;
}

// A fixed prefix and 32 hex digits, 4 bits each, drawn from random_device.
std::string random_boundary() {
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string boundary = "tarnwick-";
    for (int i = 0; i < 32; ++i) boundary += digits[device() % 16];
    return boundary;
}

// Percent-escapes the quote, CR and LF, which would otherwise end the quoted parameter or the
// header line; every other byte passes unchanged.
std::string quoted_form_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

bool is_success(const Operation& op, long status) {
    return std::any_of(op.success.begin(), op.success.end(), [&](const Success& s) { return s.status == status; });
}

// Only a success answer's body is the caller's; an error answer is read here for its message.
class SuccessSink final : public net::BodySink {
public:
    SuccessSink(const Operation& op, net::BodySink& inner) : op_(op), inner_(inner) {}
    // Refuses the body of a non-success status, so exchange still gets error bodies in the
    // response to read their message; for a success status the wrapped sink decides.
    bool accept(long status, const std::vector<net::Header>& headers) override {
        return is_success(op_, status) && inner_.accept(status, headers);
    }
    void write(std::string_view piece) override { inner_.write(piece); }
    Holding holding() const noexcept override { return inner_.holding(); }

private:
    // Held by reference; in exchange both the operation and the wrapped sink outlive this sink.
    const Operation& op_;
    net::BodySink& inner_;
};

}  // namespace

std::optional<std::int64_t> integer_header(const std::vector<net::Header>& headers, std::string_view name) {
    const net::Header* header = find_header(headers, name);
    if (!header) return std::nullopt;
    std::string_view text = header->value;
    // from_chars does not take a leading '+', so it is stripped here; "+-5" is refused rather than
    // read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') malformed();
    }
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole value must be one number: "+12" gives 12, while "", "12x" or "12 " throw.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) malformed();
    return n;
}

void check_path_segment(const PathArg& arg) {
    // Only the exact texts "." and ".." are refused; any other value is encoded as one segment
    // later.
    if (arg.value == "." || arg.value == "..") {
        throw Error(tarnwick::rpc_code::invalid_request,
                    std::string(txt::bad_segment_head) + std::string(arg.argument) +
                        std::string(txt::bad_segment_middle) + arg.value + std::string(txt::bad_segment_tail));
    }
}

Client::Client(tarnwick::url::Url base, std::optional<std::string> token, Transport transport)
    : base_(std::move(base)), token_(std::move(token)), transport_(std::move(transport)) {
    if (base_.scheme() != "http" && base_.scheme() != "https") throw Error(internal, std::string(txt::bad_scheme));
    // The whole Authorization value the token will form is checked, so a token unfit for a header
    // fails here and not on the first request.
    if (token_ && !net::header_value_allowed(std::string(txt::token_scheme) + *token_))
        throw Error(internal, std::string(txt::bad_token));
    // An empty Transport falls back to net::send.
    if (!transport_) transport_ = net::send;
}

Client Client::with_limits(const net::TimeLimits& limits) const {
    // A full copy, token and transport included; only the limits differ.
    Client limited = *this;
    limited.limits_ = limits;
    return limited;
}

std::vector<net::Header> Client::common_headers() const {
    std::vector<net::Header> headers;
    headers.push_back(net::user_agent_header());
    if (token_) headers.push_back({std::string(txt::authorization_header), std::string(txt::token_scheme) + *token_});
    return headers;
}

net::Request Client::request(const Operation& op, const std::vector<PathArg>& path,
                             const std::vector<QueryParam>& query, Paging paging) const {
    // With the counts equal, each brace pair in the template takes the next argument in order.
    if (path.size() != op.path_params.size()) {
        misuse(op, "expects " + std::to_string(op.path_params.size()) + " path arguments, got " +
                       std::to_string(path.size()));
    }
    // Checked before the URL is built, so nothing is sent for such an argument.
    for (const auto& arg : path) check_path_segment(arg);

    std::string url = api_root(base_);
    std::size_t next = 0;
    std::string_view tpl = op.path;
    // Each {name} is replaced by the next argument, encoded as one segment; the name inside the
    // braces is not read. E.g. "repos/{owner}/{repo}" with "o" and "r" gives "repos/o/r".
    for (std::size_t i = 0; i < tpl.size();) {
        if (tpl[i] == '{') {
            std::size_t close = tpl.find('}', i);
            url += tarnwick::url::encode_path_segment(path[next++].value);
            i = close + 1;
        } else {
            url += tpl[i++];
        }
    }

    // Every caller parameter is checked first, so a misuse throws before any of the query is
    // built.
    for (const auto& q : query) {
        if (q.name == "page" || q.name == "limit") misuse(op, "\"" + std::string(q.name) + "\" goes through Paging");
        if (std::find(op.query_params.begin(), op.query_params.end(), q.name) == op.query_params.end()) {
            misuse(op, "no query parameter \"" + std::string(q.name) + "\"");
        }
    }
    std::string encoded;
    auto append = [&](std::string_view name, const std::string& value) {
        encoded += encoded.empty() ? '?' : '&';
        encoded += tarnwick::url::form_urlencode(name) + "=" + tarnwick::url::form_urlencode(value);
    };
    // Parameters follow the operation's declared order, not the caller's; repeats of one name keep
    // the caller's order and unset values are skipped. E.g. declared [state, type] with type=x,
    // state=open gives "?state=open&type=x".
    for (std::string_view declared : op.query_params) {
        for (const auto& q : query) {
            if (q.name == declared && q.value) append(declared, *q.value);
        }
    }
    // page and limit always come last, after the declared parameters.
    if (paging.page) append("page", std::to_string(*paging.page));
    if (paging.limit) append("limit", std::to_string(*paging.limit));

    net::Request req;
    req.method = std::string(op.method);
    req.url = url + encoded;
    req.headers = common_headers();
    req.limits = limits_;
    return req;
}

Reply Client::call(const Operation& op, std::vector<PathArg> path, std::vector<QueryParam> query,
                   const nlohmann::json* body, Paging paging, net::BodySink* sink) const {
    Reply reply = exchange(op, request_with_body(op, path, query, body, paging), sink);
    // The header is parsed only to refuse a malformed one; absence is allowed, and the value stays
    // in reply.headers for the caller.
    if (paging.total) integer_header(reply.headers, txt::total_count_header);
    return reply;
}

std::string Client::show(const Operation& op, std::vector<PathArg> path, std::vector<QueryParam> query,
                         const nlohmann::json* body, Paging paging, const Masked* masked) const {
    std::string shown;
    const Reply reply = exchange(op, request_with_body(op, path, query, body, paging), nullptr, &shown, false, masked);
    if (paging.total) integer_header(reply.headers, txt::total_count_header);
    return shown;
}

net::Request Client::request_with_body(const Operation& op, const std::vector<PathArg>& path,
                                       const std::vector<QueryParam>& query, const nlohmann::json* body,
                                       Paging paging) const {
    net::Request req = request(op, path, query, paging);
    // A body given to an operation that takes none is refused even if it is an empty object.
    if (body && !op.body) misuse(op, "takes no JSON body");
    if (op.body) {
        if (body && !body->is_object()) misuse(op, "the body must be a JSON object");
        if (body) {
            for (const auto& [key, value] : body->items()) {
                auto declared = std::find_if(op.body->fields.begin(), op.body->fields.end(),
                                             [&](const Field& f) { return f.name == key; });
                if (declared == op.body->fields.end()) {
                    misuse(op, std::string(op.body->name) + " declares no field \"" + key + "\"");
                }
            }
        }
        // Every declared field is written in declared order, with the caller's value or null; e.g.
        // fields [title, body] with {"title":"x"} give {"title":"x","body":null}. With no body at
        // all, every field is null.
        ordered_json full = ordered_json::object();
        for (const Field& field : op.body->fields) {
            std::string name(field.name);
            full[name] = body && body->contains(name) ? ordered_json(body->at(name)) : ordered_json(nullptr);
        }
        try {
            // nlohmann's dump throws on strings that are not valid UTF-8; that is reported as the
            // caller's misuse.
            req.body = full.dump();
        } catch (const nlohmann::json::exception& e) {
            misuse(op, std::string("the body cannot be written: ") + e.what());
        }
        req.headers.push_back({std::string(txt::content_type_header), std::string(txt::json_content_type)});
    }
    return req;
}

Reply Client::upload(const Operation& op, std::vector<PathArg> path, std::vector<QueryParam> query,
                     const Upload& file) const {
    // No paging for uploads.
    net::Request req = request(op, path, query, {});
    std::string boundary = random_boundary();
    // A file is read only while it is sent, so it cannot be searched first; for 128 random bits to occur in
    // it by chance is as good as impossible.
    if (file.file == nullptr)
        while (file.bytes.find(boundary) != std::string_view::npos) boundary = random_boundary();
    std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted_form_name(file.field) +
                       "\"; filename=\"" + quoted_form_name(file.file_name) + "\"\r\n\r\n";
    std::string tail = "\r\n--" + boundary + "--\r\n";
    std::optional<net::FramedBody> body;
    if (file.file != nullptr) body.emplace(std::move(head), *file.file, std::move(tail));
    else body.emplace(std::move(head), file.bytes, std::move(tail));
    // The framed body lives in this frame and the request only points at it, which holds because
    // exchange runs before it is destroyed.
    req.source = &*body;
    req.headers.push_back({std::string(txt::content_type_header), std::string(txt::multipart_content_type) + boundary});
    return exchange(op, std::move(req));
}

net::Response Client::fetch(const tarnwick::url::Url& url, net::BodySink* sink) const {
    net::Request req;
    req.url = url.without_credentials();
    req.headers = common_headers();
    // The caller's sink is passed unwrapped, so unlike exchange it may take any status's body.
    req.sink = sink;
    req.limits = limits_;
    net::Response response = transport_(req);
    net::hand_over(response, sink);
    return response;
}

Reply Client::exchange(const Operation& op, net::Request req, net::BodySink* sink, std::string* shown,
                       bool unshaped, const Masked* masked) const {
    std::optional<SuccessSink> success_only;
    // The caller's sink is wrapped so only success bodies stream to it; an error body stays in the
    // response for its message.
    if (sink != nullptr) req.sink = &success_only.emplace(op, *sink);
    net::Response response = transport_(req);  // a TransportError travels up as it is
    net::hand_over(response, req.sink);
    const bool streamed = response.streamed;
    Reply reply{response.status, nullptr, std::move(response.body), std::move(response.headers)};

    auto success = std::find_if(op.success.begin(), op.success.end(),
                                [&](const Success& s) { return s.status == reply.status; });
    if (success != op.success.end()) {
        // A body that went to the sink is not here to check or shape.
        if (streamed) return reply;
        switch (success->result.kind) {
        case ResultKind::none:
        case ResultKind::bytes:
            break;
        case ResultKind::text:
            // A text result must be well-formed UTF-8 before it becomes a JSON string value.
            if (!tarnwick::well_formed_utf8(reply.body)) malformed();
            reply.value = reply.body;
            break;
        case ResultKind::json: {
            // Left unread for Pages::show, which writes the items itself.
            if (unshaped) return reply;
            if (shown) {
                // Writes the text straight from the body, without building the value.
                auto text = shape_answer_text(success->result.type, reply.body, masked);
                if (!text) malformed();
                *shown = std::move(*text);
                return reply;
            }
            auto shaped = shape_answer(success->result.type, reply.body, masked);
            if (!shaped) malformed();
            reply.value = std::move(*shaped);
            break;
        }
        }
        // For text results `shown` gets the pretty form of the string; for none and bytes, that of
        // the null value.
        if (shown) *shown = tarnwick::pretty_json(reply.value);
        return reply;
    }

    auto error = std::find_if(op.errors.begin(), op.errors.end(),
                              [&](const ErrorStatus& e) { return e.status == reply.status; });
    // A status in neither table names only itself.
    if (error == op.errors.end()) throw Error(internal, status_text(txt::unexpected_status, reply.status));
    // A documented status with no record to read gives a message naming only the status.
    if (error->kind == ErrorKind::status_only || !error->record) {
        throw Error(internal, status_text(txt::documented_status, reply.status));
    }
    // An error body that does not fit its record throws "not structured" instead of the kind's
    // message.
    auto shaped = shape_answer(Type{Kind::record, error->record}, reply.body);
    if (!shaped) malformed();
    ordered_json& record = *shaped;
    std::string text(kind_text(error->kind));
    // The record's message is added only when it is a string.
    if (record.contains("message") && record["message"].is_string()) {
        text += txt::message_separator;
        text += record["message"].get<std::string>();
    }
    throw Error(internal, std::move(text));
}

Pages Client::pages(const Operation& op, std::vector<PathArg> path, std::vector<QueryParam> query) const {
    request(op, path, query, {});  // refuses bad arguments now rather than on the first item
    return Pages(*this, op, std::move(path), std::move(query));
}

Pages::Pages(Client client, const Operation& op, std::vector<PathArg> path, std::vector<QueryParam> query)
    : client_(std::move(client)), op_(&op), path_(std::move(path)), query_(std::move(query)) {}

std::size_t Pages::next_reply(bool unshaped, const std::function<std::size_t(Reply&)>& take) {
    Paging paging;
    // Page 1 goes without a page parameter; later pages carry page=2, 3 and so on.
    if (next_page_ > 1) paging.page = next_page_;
    Reply reply = client_.exchange(*op_, client_.request(*op_, path_, query_, paging), nullptr, nullptr, unshaped);

    // Every page must carry the total-count header; without it the listing throws.
    std::optional<std::int64_t> total = integer_header(reply.headers, txt::total_count_header);
    if (!total) malformed();
    const std::size_t count = take(reply);
    received_ += count;
    ++next_page_;
    // Done on an empty page or once the running count reaches the total; e.g. total 45 in pages of
    // 20, 20 and 5 ends after the third page.
    if (count == 0 || static_cast<std::int64_t>(received_) >= *total) done_ = true;
    return count;
}

bool Pages::fetch_page() {
    return next_reply(false, [&](Reply& reply) {
        // A list operation's success value must be an array; the page replaces the previous one
        // and reading restarts at its first item.
        if (!reply.value.is_array()) malformed();
        items_ = std::move(reply.value);
        cursor_ = 0;
        return items_.size();
    }) != 0;
}

std::optional<nlohmann::ordered_json> Pages::next() {
    // A loop because a fetched page may be empty; next_reply then sets done_, so the next pass
    // returns nullopt.
    while (cursor_ >= items_.size()) {
        if (done_) return std::nullopt;
        fetch_page();
    }
    // The item is moved out; its emptied slot is never read again because the cursor has passed
    // it.
    return std::move(items_[cursor_++]);
}

nlohmann::ordered_json Pages::all() {
    ordered_json out = ordered_json::array();
    while (auto item = next()) out.push_back(std::move(*item));
    return out;
}

std::string Pages::show() {
    std::string shown;
    tarnwick::PrettyJsonWriter out(shown);
    out.begin_array();
    while (!done_) {
        // Each page's body is shaped straight into the writer, so only one reply is held at a
        // time.
        next_reply(true, [&](Reply& reply) {
            const auto success = std::find_if(op_->success.begin(), op_->success.end(),
                                              [&](const Success& s) { return s.status == reply.status; });
            // Only a JSON result can be written as items.
            if (success->result.kind != ResultKind::json) malformed();
            const auto count = shape_items_text(success->result.type, reply.body, out);
            if (!count) malformed();
            return *count;
        });
    }
    out.end_array();
    out.finish();
    return shown;
}

}  // namespace forgejo
