// What the HTTP client says when a request fails: the kind of failure, then " for url (URL)".
#pragma once
#include <string_view>

namespace tarnwick::texts::http_client {

inline constexpr std::string_view send = "error sending request";
inline constexpr std::string_view redirect = "error following redirect";
inline constexpr std::string_view body = "request or response body error";
inline constexpr std::string_view decode = "error decoding response body";
inline constexpr std::string_view builder = "builder error";
// An answer read whole past limits::max_answer_bytes, announced or as it arrives.
inline constexpr std::string_view too_large =
    "response body too large: an answer read whole may hold at most 512 MiB (536870912 bytes)";
inline constexpr std::string_view for_url = " for url (";
inline constexpr std::string_view for_url_close = ")";

// The detail beneath a failure the client finds itself (curl supplies the others).
inline constexpr std::string_view too_many_redirects = "too many redirects";
inline constexpr std::string_view bad_location = "the Location header is not a usable http or https URL";
inline constexpr std::string_view bad_url = "the URL is not a usable http or https URL";
inline constexpr std::string_view body_to_other_origin = "a request with a body is not redirected to another origin";
inline constexpr std::string_view write_to_other_origin = "a write is not sent again to another origin";
inline constexpr std::string_view bad_method = "unsupported HTTP method";
inline constexpr std::string_view bad_header_name = "invalid HTTP header name";
inline constexpr std::string_view bad_header_value = "invalid HTTP header value";
inline constexpr std::string_view no_handle = "could not create a curl handle";
// Followed by the limit in seconds and stalled_tail.
inline constexpr std::string_view stalled_head = "operation timed out: nothing received or sent for ";
inline constexpr std::string_view stalled_tail = " seconds";
inline constexpr std::string_view cancelled = "the call was cancelled";

// The debug event of a failed request (fields: method, url, error, and libcurl's curl_code, curl_text, curl_error;
// ms), and of one that got its answer (fields: method, url, status, ms).
inline constexpr std::string_view log_target = "tarnwick::net";
inline constexpr std::string_view request_failed = "request failed";
inline constexpr std::string_view request_done = "request";
// The debug event of a redirect followed (fields: status, the method and the URL of the next request, redacted).
inline constexpr std::string_view redirect_followed = "redirect followed";
// The warning for the first request that got no answer, with the fields of request_failed.
inline constexpr std::string_view no_answer =
    "a request got no answer, so the call fails with \"error sending request\": curl_error says why "
    "(later ones are logged at SPDLOG_LEVEL=debug as \"request failed\")";
// The same, for a request that went through a proxy, with its fields and proxy (the proxy, redacted) and proxy_from
// (the variable that names it).
inline constexpr std::string_view no_answer_through_proxy =
    "a request got no answer through the proxy named by proxy, which the variable proxy_from sets, so the call "
    "fails with \"error sending request\": curl_error says why; mend or unset that variable, or name the host in "
    "no_proxy to reach it directly (later ones are logged at SPDLOG_LEVEL=debug as \"request failed\")";
// The same request redirected to another origin, where the token is not sent (fields: from, to).
inline constexpr std::string_view other_origin =
    "Forgejo redirected a request to another origin, where the token is not sent, so calls answer "
    "\"unauthorized\" or \"not found\" (a write is not sent there at all): set FORGEJO_HOST to the origin named by to";
// A write redirected to another origin under another path or query, where it is not sent (fields: from, to).
inline constexpr std::string_view write_elsewhere =
    "Forgejo redirected a write to another origin under another path or query, where a write is not sent, so the "
    "call fails with \"error following redirect\": to names where it was sent instead (a sign-in page, a proxy, the "
    "instance at another address); set FORGEJO_HOST to the base URL at which the instance answers its API";
// A request handed on to another origin under another path or query, which refused it (fields: from, to, status).
inline constexpr std::string_view refused_elsewhere =
    "Forgejo handed a request on to another origin, as it does with downloads kept in object storage, and that "
    "origin refused it: neither FORGEJO_HOST nor the stored token is the cause (the token is not sent there); "
    "a 403 is most often a signed link that expired (the clocks of Forgejo and the storage disagree), a 404 a file "
    "the storage does not hold";

struct ReasonPhrase { long status; std::string_view phrase; };
// The standard reason phrase of each status that has one.
inline constexpr ReasonPhrase reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace tarnwick::texts::http_client
