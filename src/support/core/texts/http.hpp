// What the streamable HTTP transport says: start-up refusals, log events, and the bodies of its refusals.
#pragma once
#include <array>
#include <string_view>

namespace tarnwick::texts::http {
// A start-up refusal: with MCP_HTTP_TOKEN unset or empty, the transport does not listen at all.
inline constexpr std::string_view token_required =
    "http transport requires MCP_HTTP_TOKEN to be set to a non-empty value; refusing to start an "
    "unauthenticated listener that would expose Forgejo credentials";
// These two halves put the rejected MCP_HTTP_ADDR between backquotes.
inline constexpr std::string_view invalid_addr_prefix = "invalid MCP_HTTP_ADDR `";
inline constexpr std::string_view invalid_addr_suffix = "`";
inline constexpr std::string_view invalid_socket_address = "invalid socket address syntax";
inline constexpr std::string_view bind_failed_prefix = "failed to bind ";
// The system would not give a thread to every event loop (a limit on threads or processes); the cause follows.
inline constexpr std::string_view loops_not_started = "cannot start a thread for every event loop";
// Loopback on port 8080, written as host:port; it is an IPv4 literal, so it needs no brackets.
inline constexpr std::string_view default_addr = "127.0.0.1:8080";
inline constexpr std::string_view endpoint = "/mcp";

inline constexpr std::string_view log_target = "tarnwick::http";
inline constexpr std::string_view starting = "starting tarnwick on http";
inline constexpr std::string_view shutdown_received = "shutdown signal received, stopping http server";
inline constexpr std::string_view host_rejected =
    "rejected request with disallowed Host header (possible DNS rebinding attempt)";
inline constexpr std::string_view accept_failed = "accepting a connection failed";
inline constexpr std::string_view accept_resumed = "accepting connections again";
inline constexpr std::string_view connection_refused = "refused a connection: too many open connections";
// The three words below say why a request lacked the token: there is no Authorization header, its
// scheme is not Bearer, or it holds a Bearer token that differs.
inline constexpr std::string_view token_refused = "refused a request without the bearer token";
inline constexpr std::string_view authorization_missing = "missing";
inline constexpr std::string_view authorization_not_bearer = "not Bearer";
inline constexpr std::string_view authorization_other_token = "another token";
// Said once per process (field: peer); the connection is closed at once.
inline constexpr std::string_view tls_to_plain_http =
    "a client opened a TLS handshake, but this server speaks plain HTTP: its URL must start with http://, not https://";
inline constexpr std::string_view handler_failed = "an event handler failed; serving on";

// Each response body begins with the HTTP reason phrase of its status, e.g. Bad Request for 400,
// Forbidden for 403, Not Acceptable for 406 and Service Unavailable for 503.
inline constexpr std::string_view missing_host = "Bad Request: missing Host header";
inline constexpr std::string_view host_encoding = "Bad Request: Invalid Host header encoding";
inline constexpr std::string_view invalid_host = "Bad Request: Invalid Host header";
inline constexpr std::string_view host_forbidden = "Forbidden: Host header is not allowed";
inline constexpr std::string_view method_not_allowed = "Method Not Allowed";
// Fits an Allow header beside method_not_allowed; HTTP asks a 405 answer to list the methods the
// resource takes.
inline constexpr std::string_view allowed_methods = "GET, POST, DELETE";
inline constexpr std::string_view post_not_acceptable =
    "Not Acceptable: Client must accept both application/json and text/event-stream";
inline constexpr std::string_view get_not_acceptable = "Not Acceptable: Client must accept text/event-stream";
inline constexpr std::string_view unsupported_media_type =
    "Unsupported Media Type: Content-Type must be application/json";
inline constexpr std::string_view session_required = "Bad Request: Session ID is required";
inline constexpr std::string_view session_not_found = "Not Found: Session not found";
inline constexpr std::string_view protocol_version_encoding =
    "Bad Request: Invalid MCP-Protocol-Version header encoding";
// The rejected header value follows the colon and the blank.
inline constexpr std::string_view unsupported_protocol_version_prefix = "Bad Request: Unsupported MCP-Protocol-Version: ";
inline constexpr std::string_view bad_request = "Bad Request";
inline constexpr std::string_view too_many_connections = "Service Unavailable: too many open connections";
inline constexpr std::string_view too_many_sessions = "Service Unavailable: too many sessions with an open stream";
// The text names 64 outright, the same number as limits::max_waiting_calls, so a change to that
// limit must change this text too.
inline constexpr std::string_view session_busy = "Service Unavailable: 64 tool calls of this session wait for their answer";

// Only loopback names; "::1" stands without the brackets that an IPv6 literal carries in a Host
// header.
inline constexpr std::array<std::string_view, 3> allowed_hosts = {"localhost", "127.0.0.1", "::1"};
// Four dated protocol versions, oldest first, that an MCP-Protocol-Version header may name.
inline constexpr std::array<std::string_view, 4> protocol_versions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                      "2025-11-25"};

// Session ids are drawn from random bytes, and this names the failure to draw them.
inline constexpr std::string_view no_random_bytes = "cannot draw random bytes for a session id";

// HTTP header names match in any letter case, so these spellings serve for sending and reading
// alike.
inline constexpr std::string_view session_header = "Mcp-Session-Id";
inline constexpr std::string_view protocol_version_header = "MCP-Protocol-Version";
}  // namespace tarnwick::texts::http
