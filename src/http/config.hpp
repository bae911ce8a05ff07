// Start-up settings of the HTTP transport: the bearer token and the listen address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace tarnwick::http {

// The value of an environment variable; unset and not valid UTF-8 both give nullopt.
std::optional<std::string> env_text(const char* name);

// The token exactly as set; unset or empty throws the start-up refusal.
std::string resolve_token(const std::optional<std::string>& value);

// "a.b.c.d:port" or "[v6]:port" (the default when unset); host names are refused.
// Throws the MCP_HTTP_ADDR error with the parser's text as its cause.
boost::asio::ip::tcp::endpoint resolve_addr(const std::optional<std::string>& value);

// Parses an IP literal and port; nullopt on any other text.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text);

// The standard text form: "127.0.0.1:8080", "[::1]:8080".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarnwick::http
