// What the log says of its own filter.
#pragma once
#include <string_view>

namespace tarnwick::texts::log_filter {
// SPDLOG_LEVEL holds something that is not a filter, so none of it applies (field: value).
inline constexpr std::string_view not_a_filter =
    "SPDLOG_LEVEL is not a log filter, so the level info applies: write one of the levels trace, debug, info, "
    "warn, error, critical and off, or target=level items separated by commas (debug,kel_client=warn)";
}  // namespace tarnwick::texts::log_filter
