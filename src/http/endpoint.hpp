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
#include "support/core/limits.hpp"

namespace tarnwick::http {

namespace beast_http = boost::beast::http;

// A request body as one text. One without a length, once past a megabyte, takes room for the whole message
// limit at once: pages are only used as bytes arrive, and no doubling copies what came so far.
struct MessageBody : beast_http::string_body {
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(beast_http::header<isRequest, Fields>& header, value_type& body) : plain_(header, body), body_(body) {}
        void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
            plain_.init(length, ec);
        }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
            const std::size_t wanted = body_.size() + boost::asio::buffer_size(buffers);
            if (wanted > body_.capacity() && wanted > grow_in_place_bytes && wanted <= limits::max_message_bytes)
                body_.reserve(limits::max_message_bytes);
            return plain_.put(buffers, ec);
        }
        void finish(boost::beast::error_code& ec) { plain_.finish(ec); }

    private:
        static constexpr std::size_t grow_in_place_bytes = 1024 * 1024;
        beast_http::string_body::reader plain_;
        value_type& body_;
    };
};
using Request = beast_http::request<MessageBody>;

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

    // Whether the first Authorization value, as sent, carries "Bearer " and the token.
    BearerVerdict bearer(std::optional<std::string_view> authorization) const { return token_.check(authorization); }

    // The live session that the request's Mcp-Session-Id names, if any.
    std::shared_ptr<HttpSession> session_of(const beast_http::request_header<>& request) const;

    // Everything after the bearer check: path, Host, method, media types, protocol version, session.
    // The body of a POST is parsed and then released, so a large message is held once.
    Answer route(Request& request);

private:
    BearerToken token_;
    SessionStore& sessions_;
};

// A plain-text answer (no Content-Type when the body is empty).
PlainAnswer text_answer(beast_http::status status, std::string_view body);

// The response that carries `answer`, its length set.
beast_http::response<beast_http::string_body> response_of(const PlainAnswer& answer, unsigned version, bool keep_alive);
// Its bytes for a connection refused as it is accepted, which then closes.
std::string closing_bytes(const PlainAnswer& answer);

// The 401 answer: empty body, no challenge header.
PlainAnswer unauthorized();

// The 413 answer to a message over the limit: a JSON-RPC error without id that names the limit.
PlainAnswer message_too_large();

}  // namespace tarnwick::http
