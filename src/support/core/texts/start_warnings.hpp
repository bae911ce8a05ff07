// Warnings at the start of serve about settings that are accepted but are probably not what was meant, and the
// report of a FORGEJO_HOST that does not parse.
#pragma once
#include <string_view>

namespace tarnwick::texts::start_warnings {
inline constexpr std::string_view log_target = "tarnwick";
inline constexpr std::string_view default_host =
    "FORGEJO_HOST is not set (or not UTF-8), so every call goes to the built-in default named by host: set "
    "FORGEJO_HOST to the base URL of your Forgejo, such as https://forgejo.example.com";
inline constexpr std::string_view api_path =
    "FORGEJO_HOST ends in /api/v1, which the server adds itself: remove it, or every call answers \"not found\"";
inline constexpr std::string_view no_scheme =
    "FORGEJO_HOST does not start with http:// or https://, so every call answers \"scheme must be http or "
    "https\": write http:// or https:// before the host";
inline constexpr std::string_view api_suffix = "/api/v1";
// Fields: host, base (the instance's base URL the path suggests).
inline constexpr std::string_view repository_path =
    "FORGEJO_HOST's path looks like a repository's web address (owner/name), below which every call answers \"not "
    "found\": unless Forgejo itself is served at that path, set FORGEJO_HOST to the instance's base URL, named by base";
// A FORGEJO_HOST that does not parse ends the start: the head, the value quoted, the tail, then the parser's text.
inline constexpr std::string_view not_a_url_head = "FORGEJO_HOST=";
inline constexpr std::string_view not_a_url_tail =
    " does not parse as a URL: set it to the base URL of your Forgejo alone, with its scheme and without quotes, "
    "such as https://forgejo.example.com";
inline constexpr std::string_view stdio_fallback =
    "MCP_TRANSPORT is not \"http\", so this serves stdio: set it to http for streamable HTTP, or unset it";
inline constexpr std::string_view not_utf8 = "(not UTF-8)";
}  // namespace tarnwick::texts::start_warnings
