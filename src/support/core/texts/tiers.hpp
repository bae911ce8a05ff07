/*
 * Refusals for a tool whose tier is off: each names the tier's own flag, the master
 * --allow-global-write, and the environment variable that grants the same tier.
 */
#pragma once
#include <string_view>

namespace tarnwick::texts {
inline constexpr std::string_view edit_refused =
    "this tool performs a write operation; restart serve with --allow-edit (or --allow-global-write, or set "
    "MCP_ALLOW_EDIT=1)";
inline constexpr std::string_view delete_refused =
    "this tool performs a destructive operation; restart serve with --allow-delete (or --allow-global-write, or "
    "set MCP_ALLOW_DELETE=1)";
}  // namespace tarnwick::texts
