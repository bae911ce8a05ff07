/*
 * Turns one /mcp request into its answer without touching the socket. route checks in a fixed
 * order (path, Host, method, Accept and Content-Type, protocol version), and the first refusal is
 * returned before any later check runs. A POST body becomes JSON and its text is released. An
 * initialize request without a session id creates a session, other requests stream from an
 * existing session, and notifications or responses are handled at once with 202. GET opens the
 * session's stream and DELETE closes the session; the helpers at the end build refusals and the
 * bytes written on a connection that then closes.
 */
#include "http/endpoint.hpp"

#include <sstream>

#include "http/checks.hpp"
#include "support/core/error.hpp"
#include "support/core/json_depth.hpp"
#include "support/core/texts/http.hpp"
#include "support/core/texts/mcp.hpp"
#include "support/log/log.hpp"
#include "support/log/repeated.hpp"

namespace tarnwick::http {
namespace {

namespace txt = texts::http;
using beast_http::status;

constexpr std::string_view application_json = "application/json";

// A JSON-RPC error without id, for a body that cannot be taken as a message.
PlainAnswer rpc_refusal(int code, std::string_view message, status code_status = status::bad_request) {
    // A JSON-RPC error with a null id, sent as application/json; the status is 400 unless given,
    // as message_too_large gives 413.
    return PlainAnswer{code_status, mcp::error_response(nullptr, code, message), std::string(application_json)};
}

// Only the first field of that name is read, and the view points into the request's own fields, so
// it must not outlive the request.
std::optional<std::string_view> first_header(const beast_http::fields& headers, std::string_view name) {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> first_header(const beast_http::fields& headers, beast_http::field name) {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// If the endpoint is /mcp, "/mcp?x=1" and "/mcp/a" match and "/mcpx" does not; reading the
// character after the prefix stays in range because a path that starts with the endpoint but
// differs from it is longer.
bool under_endpoint(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    return path == txt::endpoint || (path.starts_with(txt::endpoint) && path[txt::endpoint.size()] == '/');
}

log::Repeated& host_rejected() {
    // Never destroyed: a request may still be refused while static objects are destroyed.
    static auto* repeated = new log::Repeated(txt::log_target, txt::host_rejected);
    return *repeated;
}

std::optional<PlainAnswer> host_refusal(const Request& request) {
    // Two Host fields name no one host.
    if (request.count(beast_http::field::host) > 1) return text_answer(status::bad_request, txt::invalid_host);
    const auto host = first_header(request, beast_http::field::host);
    switch (check_host(host)) {
        case HostVerdict::allowed: return std::nullopt;
        case HostVerdict::missing: return text_answer(status::bad_request, txt::missing_host);
        case HostVerdict::bad_encoding: return text_answer(status::bad_request, txt::host_encoding);
        case HostVerdict::invalid: return text_answer(status::bad_request, txt::invalid_host);
        case HostVerdict::forbidden:
            // Only a forbidden host is logged, through the single shared Repeated logger.
            host_rejected().warn({{"host", log::quoted(*host)}});
            return text_answer(status::forbidden, txt::host_forbidden);
    }
    // Reached only by a verdict outside the listed ones, which lets the request through.
    return std::nullopt;
}

std::optional<PlainAnswer> media_refusal(const Request& request) {
    const std::string_view accept = first_header(request, beast_http::field::accept).value_or("");
    if (request.method() == beast_http::verb::post) {
        // A POST must accept both JSON and event streams because its answer may be either; DELETE
        // has no media check.
        if (!accepts(accept, application_json) || !accepts(accept, "text/event-stream"))
            return text_answer(status::not_acceptable, txt::post_not_acceptable);
        const auto content_type = first_header(request, beast_http::field::content_type);
        if (!content_type || !is_json_content_type(*content_type))
            return text_answer(status::unsupported_media_type, txt::unsupported_media_type);
    } else if (request.method() == beast_http::verb::get) {
        if (!accepts(accept, "text/event-stream")) return text_answer(status::not_acceptable, txt::get_not_acceptable);
    }
    return std::nullopt;
}

std::optional<PlainAnswer> version_refusal(const Request& request) {
    const auto version = first_header(request, txt::protocol_version_header);
    if (!version) return std::nullopt;
    // A present header must be visible characters before it is matched, since an unsupported value
    // is echoed into the 400 body.
    if (!visible_header_value(*version)) return text_answer(status::bad_request, txt::protocol_version_encoding);
    if (!supported_protocol_version(*version))
        return text_answer(status::bad_request, std::string(txt::unsupported_protocol_version_prefix) + std::string(*version));
    return std::nullopt;
}

}  // namespace

PlainAnswer text_answer(status code, std::string_view body) {
    // For example, text_answer(status::not_found, "") yields a 404 with no Content-Type at all.
    return PlainAnswer{code, std::string(body), body.empty() ? std::string() : std::string("text/plain; charset=utf-8")};
}

beast_http::response<beast_http::string_body> response_of(const PlainAnswer& answer, unsigned version, bool keep_alive) {
    beast_http::response<beast_http::string_body> response{answer.status, version};
    if (!answer.content_type.empty()) response.set(beast_http::field::content_type, answer.content_type);
    if (answer.allow_header) response.set(beast_http::field::allow, txt::allowed_methods);
    response.body() = answer.body;
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return response;
}

std::string closing_bytes(const PlainAnswer& answer) {
    std::ostringstream bytes;
    // HTTP/1.1 with keep-alive off, so the bytes announce that the connection closes.
    bytes << response_of(answer, 11, false);
    return std::move(bytes).str();
}

PlainAnswer unauthorized() { return PlainAnswer{status::unauthorized, {}, {}}; }

PlainAnswer message_too_large() {
    return rpc_refusal(rpc_code::invalid_request, texts::message_too_large, status::payload_too_large);
}

std::shared_ptr<HttpSession> Endpoint::session_of(const beast_http::request_header<>& request) const {
    const auto id = first_header(request, txt::session_header);
    // A missing header yields nullptr without asking the store.
    return id ? sessions_.find(*id) : nullptr;
}

Answer Endpoint::route(Request& request) {
    // A path outside the endpoint gets a bare 404 before Host is even looked at.
    if (!under_endpoint(std::string_view(request.target().data(), request.target().size())))
        return PlainAnswer{status::not_found, {}, {}};
    if (auto refusal = host_refusal(request)) return *refusal;

    const auto method = request.method();
    if (method != beast_http::verb::get && method != beast_http::verb::post && method != beast_http::verb::delete_) {
        // allow_header makes response_of add the Allow field with the allowed methods.
        auto answer = text_answer(status::method_not_allowed, txt::method_not_allowed);
        answer.allow_header = true;
        return answer;
    }
    if (auto refusal = media_refusal(request)) return *refusal;
    if (auto refusal = version_refusal(request)) return *refusal;

    const auto session_id = first_header(request, txt::session_header);

    if (method == beast_http::verb::post) {
        nlohmann::json message = parse_json_bounded(request.body());
        // The size is taken before the swap empties the body; swapping with a fresh string frees
        // the buffer rather than only clearing it, so a large message is not held twice while the
        // session works on the JSON.
        const std::size_t text_size = request.body().size();
        std::string().swap(request.body());
        // A discarded result marks text that did not parse within the bounds, answered as a parse
        // error.
        if (message.is_discarded()) return rpc_refusal(rpc_code::parse_error, texts::parse_error);
        const mcp::MessageKind kind = mcp::classify(message);
        if (kind == mcp::MessageKind::invalid) return rpc_refusal(rpc_code::invalid_request, texts::invalid_request);

        if (!session_id) {
            // Only an initialize request may come without a session id; a null session from create
            // is answered 503.
            if (kind == mcp::MessageKind::request && message["method"] == "initialize") {
                auto session = sessions_.create();
                if (!session) return text_answer(status::service_unavailable, txt::too_many_sessions);
                // true marks a new session, so the response names it in Mcp-Session-Id.
                return StreamAnswer{std::move(session), std::move(message), true, text_size};
            }
            return text_answer(status::bad_request, txt::session_required);
        }
        auto session = sessions_.find(*session_id);
        if (!session) return text_answer(status::not_found, txt::session_not_found);
        // A request streams its response from the session, carrying the received text size along.
        if (kind == mcp::MessageKind::request) return StreamAnswer{std::move(session), std::move(message), false, text_size};
        // Notifications and responses carry nothing back.
        session->handle(std::move(message), [](std::string, mcp::Room) {}, text_size);
        return PlainAnswer{status::accepted, {}, {}};
    }

    // From here the method is GET or DELETE, and both need a session id.
    if (!session_id) return text_answer(status::bad_request, txt::session_required);
    if (method == beast_http::verb::get) {
        auto session = sessions_.find(*session_id);
        if (!session) return text_answer(status::not_found, txt::session_not_found);
        return StreamAnswer{std::move(session), std::nullopt, false};
    }
    // DELETE: false from close means no such session, answered 404 like a failed lookup.
    if (!sessions_.close(*session_id)) return text_answer(status::not_found, txt::session_not_found);
    return PlainAnswer{status::ok, {}, {}};
}

}  // namespace tarnwick::http
