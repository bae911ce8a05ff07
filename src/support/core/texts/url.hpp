// What the URL parser says when a text is not a URL; callers quote these as they stand.
#pragma once
#include <string_view>

namespace tarnwick::texts::url {
inline constexpr std::string_view relative_without_base = "relative URL without a base";
inline constexpr std::string_view relative_with_opaque_base = "relative URL with a cannot-be-a-base base";
inline constexpr std::string_view empty_host = "empty host";
inline constexpr std::string_view invalid_port = "invalid port number";
inline constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
inline constexpr std::string_view invalid_domain_character = "invalid domain character";
inline constexpr std::string_view invalid_idna = "invalid international domain name";
inline constexpr std::string_view too_long = "URLs more than 4 GB are not supported";
}  // namespace tarnwick::texts::url
