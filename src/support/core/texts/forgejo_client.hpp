// What the Forgejo client says: its failures, its user agent and the headers it sends and reads.
#pragma once
#include <string_view>

namespace tarnwick::texts::forgejo_client {
inline constexpr std::string_view bad_scheme = "scheme must be http or https";
inline constexpr std::string_view bad_token = "API key should be ascii";
inline constexpr std::string_view not_structured = "the response from forgejo was not properly structured";
inline constexpr std::string_view unexpected_status = "unexpected status code ";  // + number, " ", reason phrase
inline constexpr std::string_view documented_status = "status code ";             // + number, " ", reason phrase
inline constexpr std::string_view message_separator = ": ";

inline constexpr std::string_view api_error = "api error";
inline constexpr std::string_view access_denied = "access denied";
inline constexpr std::string_view not_found = "not found";
inline constexpr std::string_view repo_archived = "repo archived";
inline constexpr std::string_view unauthorized = "unauthorized";
inline constexpr std::string_view validation_failed = "validation failed";

// "invalid `" + argument + "`: \"" + value + "\" cannot be used as a path segment"
inline constexpr std::string_view bad_segment_head = "invalid `";
inline constexpr std::string_view bad_segment_middle = "`: \"";
inline constexpr std::string_view bad_segment_tail = "\" cannot be used as a path segment";

inline constexpr std::string_view user_agent = "kel-client/0.8.1 ({})";  // the companion tool's web address
inline constexpr std::string_view api_prefix = "api/v1";
inline constexpr std::string_view total_count_header = "x-total-count";
inline constexpr std::string_view authorization_header = "Authorization";
inline constexpr std::string_view token_scheme = "token ";
inline constexpr std::string_view user_agent_header = "User-Agent";
inline constexpr std::string_view content_type_header = "Content-Type";
inline constexpr std::string_view json_content_type = "application/json";
inline constexpr std::string_view multipart_content_type = "multipart/form-data; boundary=";
}  // namespace tarnwick::texts::forgejo_client
