// What /mcp answers: a function from one request to its answer, apart from the socket code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "http/bearer.hpp"
#include "http/sessions.hpp"

namespace tarnwick::http {

namespace beast_http = boost::beast::http;
using Request = beast_http::request<beast_http::string_body>;

// A complete answer with a short body.
struct PlainAnswer {
    beast_http::status status = beast_http::status::ok;
    std::string body;
    std::string content_type;  // empty when there is no body
    bool allow_header = false;  // 405 names the allowed methods
};

// An event stream: the response to `request` (POST), or the session's standalone stream (GET).
struct StreamAnswer {
    std::shared_ptr<HttpSession> session;
    std::optional<nlohmann::json> request;
    bool new_session = false;  // the response names the session in Mcp-Session-Id
    std::size_t text_size = 0;  // of the request as received
};

using Answer = std::variant<PlainAnswer, StreamAnswer>;

class Endpoint {
public:
    Endpoint(BearerToken token, SessionStore& sessions) : token_(std::move(token)), sessions_(sessions) {}

    // The first Authorization value, as sent, carries "Bearer " and the token.
    bool authorized(std::optional<std::string_view> authorization) const { return token_.matches(authorization); }

    // Everything after the bearer check: path, Host, method, media types, protocol version, session.
    // The body of a POST is parsed and then released, so a large message is held once.
    Answer route(Request& request);

private:
    BearerToken token_;
    SessionStore& sessions_;
};

// A plain-text answer (no Content-Type when the body is empty).
PlainAnswer text_answer(beast_http::status status, std::string_view body);

// The 401 answer: empty body, no challenge header.
PlainAnswer unauthorized();

}  // namespace tarnwick::http
