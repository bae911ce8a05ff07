// Header checks of the MCP endpoint: Host (DNS-rebinding guard), Accept, Content-Type, protocol version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http {

enum class HostVerdict { allowed, missing, bad_encoding, invalid, forbidden };

// The first Host header (nullopt when there is none). Allowed hosts: localhost, 127.0.0.1, ::1,
// letters compared in lower case, brackets removed, any port.
HostVerdict check_host(std::optional<std::string_view> host);

// Whether an Accept header admits the media type (exact, "type/*" or "*/*"; q=0 refuses).
bool accepts(std::string_view accept, std::string_view media_type);

// Whether a Content-Type names application/json (parameters such as charset allowed).
bool is_json_content_type(std::string_view content_type);

// The protocol versions a client may name in MCP-Protocol-Version.
bool supported_protocol_version(std::string_view version);

}  // namespace tarnwick::http
