// Writes downloaded bytes to a local file and answers with {"bytes", "filename", "path"}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/registry.hpp"

namespace tarnwick::server {

// Target: `dest_path` exactly as given, else the temporary folder joined with the final component of
// `fallback_name` (so a name with folder parts never leaves it). Missing parent folders are created and an
// existing file is overwritten in place. Failures: Error -32603 with the operating system's text only.
ToolResult write_download(const std::optional<std::string>& dest_path, std::string_view fallback_name,
                          std::string_view bytes);

}  // namespace tarnwick::server
