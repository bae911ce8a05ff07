// Argument conversions shared by tools of several areas. Each refuses with Error -32600.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/net/body_source.hpp"
#include "support/time/time.hpp"

namespace tarnwick::server {

// Unset stays unset. Otherwise the value with ASCII letters lowered must be one of `allowed` ("a|b|c");
// the refusal quotes the value as the caller wrote it.
std::optional<std::string> parse_enum_arg(std::string_view argument, const std::optional<std::string>& value,
                                          std::string_view allowed);

// Unset stays unset; otherwise the whole text must be a calendar date "YYYY-MM-DD".
std::optional<time::Date> parse_date_arg(const std::optional<std::string>& value);

// The regular file named by `file_path` (relative to the working folder unless absolute), opened to be sent
// from disk. A device, pipe or socket is refused without being read, and opening never waits. Call it after
// the tier gate and before api(), so a refused file touches neither the credential store nor the network.
net::SourceFile open_upload_file(const std::string& file_path);

}  // namespace tarnwick::server
