// Texts of the download of an attachment from its browser URL.
#pragma once
#include <string_view>

namespace tarnwick::texts::attachment_download {
inline constexpr std::string_view bad_token_header = "token is not a valid HTTP header value";
inline constexpr std::string_view request_failed = "request to Forgejo failed";
inline constexpr std::string_view not_found_at = "attachment not found at ";
inline constexpr std::string_view body_unreadable = "could not read attachment body from Forgejo";
// Ends in a blank so a status can follow, and downloading_from begins and ends in one, so the two
// read around a status and then a URL.
inline constexpr std::string_view returned = "Forgejo returned ";
inline constexpr std::string_view downloading_from = " downloading attachment from ";
// The angle brackets mark it as a placeholder in the place of a status code.
inline constexpr std::string_view unknown_status = "<unknown status code>";
}  // namespace tarnwick::texts::attachment_download
