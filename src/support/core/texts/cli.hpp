// Help texts of the command line, as users see them.
#pragma once
#include <string_view>

namespace tarnwick::texts::cli {
inline constexpr std::string_view about = "Model Context Protocol server exposing Forgejo operations";
inline constexpr std::string_view print_version = "Print version";
inline constexpr std::string_view print_help = "Print help";
inline constexpr std::string_view help_command = "Print this message or the help of the given subcommand(s)";
inline constexpr std::string_view serve = "Run the MCP server over stdio (JSON-RPC on stdout, logs on stderr)";
// Each write switch names, in backquotes, the environment variable that turns it on with the value
// 1, so the help shows both ways to set it.
inline constexpr std::string_view allow_edit =
    "Allow non-deleting write operations (create/edit/update/merge/fork/...). Env: `MCP_ALLOW_EDIT=1`";
inline constexpr std::string_view allow_delete =
    "Allow destructive and access-revoking operations (delete/remove/...). Env: `MCP_ALLOW_DELETE=1`";
// Its text promises both other switches, so it must stay in step with allow_edit and allow_delete.
inline constexpr std::string_view allow_global_write =
    "Master switch implying both --allow-edit and --allow-delete. Env: `MCP_ALLOW_GLOBAL_WRITE=1`";
inline constexpr std::string_view version = "Show version, check for updates, or replace the running binary";
inline constexpr std::string_view version_show = "Print the version banner (default when no subcommand is given)";
inline constexpr std::string_view version_check =
    "Query the Generic Package registry for whether a newer build is available";
inline constexpr std::string_view version_update =
    "Replace the running binary with the latest from the Generic Package registry";
// The text names TARNWICK_UPDATE_URL as the build-time source of the package base URL that this
// option overrides.
inline constexpr std::string_view update_url =
    "Override the package base URL baked at build time via `TARNWICK_UPDATE_URL`";
// dry_run and force are options of update: the first promises no download or replacement, the
// second drops the newer-than check.
inline constexpr std::string_view update_dry_run = "Print what would happen without downloading or replacing";
inline constexpr std::string_view update_force =
    "Download and replace even when the remote build is not newer than the running binary";
// Sends the reader to --help in single quotes, not in backquotes like the texts above.
inline constexpr std::string_view more_information = "For more information, try '--help'.";
}  // namespace tarnwick::texts::cli
