/*
 * Turns environment text into the server's startup settings: the bearer token and the listening
 * address. env_text reads a variable only when it is well-formed UTF-8. resolve_token and
 * resolve_addr turn optional text into a value or throw Error. parse_socket_addr accepts
 * "a.b.c.d:port" or "[v6]:port" and builds an asio endpoint. endpoint_text writes an endpoint back
 * in that form.
 */
#include "http/config.hpp"

#include <charconv>
#include <cstdlib>

#include "support/core/error.hpp"
#include "support/core/utf8.hpp"
#include "support/core/texts/http.hpp"

namespace tarnwick::http {
namespace {

std::optional<unsigned short> parse_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars takes no sign and stops at the first non-digit, so "+80" and "80x" both fail.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one with malformed UTF-8 both give nullopt, so callers treat them
    // alike.
    if (value == nullptr || !well_formed_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string resolve_token(const std::optional<std::string>& value) {
    // An empty value counts as unset.
    if (!value || value->empty()) throw Error(std::string(texts::http::token_required));
    return *value;
}

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
    std::string_view host, port;
    bool v6 = false;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // The bracketed form needs "]:" immediately, so "[::1]" without a port fails.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        v6 = true;
    } else {
        // The first colon splits the text, so an unbracketed "::1:80" leaves an empty host that
        // make_address_v4 rejects.
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Zone ids are not part of the accepted syntax.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    const auto number = parse_port(port);
    if (!number) return std::nullopt;
    boost::system::error_code ec;
    if (v6) {
        auto address = boost::asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return std::nullopt;
        return boost::asio::ip::tcp::endpoint(address, *number);
    }
    auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(address, *number);
}

boost::asio::ip::tcp::endpoint resolve_addr(const std::optional<std::string>& value) {
    // When unset, the default address text goes through the same parse as a given value.
    const std::string text = value.value_or(std::string(texts::http::default_addr));
    auto endpoint = parse_socket_addr(text);
    if (!endpoint)
        throw Error(std::string(texts::http::invalid_addr_prefix) + text + std::string(texts::http::invalid_addr_suffix))
            .caused_by(std::string(texts::http::invalid_socket_address));
    return *endpoint;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    // The IPv6 address is bracketed so the port colon stays unambiguous, as in "[::1]:8080".
    if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

}  // namespace tarnwick::http
