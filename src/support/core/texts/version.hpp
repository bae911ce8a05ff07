// What the `version` command says: banner, update check, self-update and checksum verification.
#pragma once
#include <string_view>

namespace tarnwick::texts::version {

// Ends in a space, so what follows it stays a separate word.
inline constexpr std::string_view banner_prefix = "tarnwick ";
// Has a slash at each end, so the parts joined on either side should bring none of their own or
// the path gets a double slash.
inline constexpr std::string_view latest_segment = "/latest/";
inline constexpr std::string_view no_artifact = "no prebuilt binary published for the current platform at ";
// An HTTP method name and a space, the same shape as get_failed below.
inline constexpr std::string_view head_failed = "HEAD ";

// `check` outcomes.
inline constexpr std::string_view undetermined = "Could not determine remote build date from ";
// Begins with a space and opens a parenthesis; undetermined_close and newer_close both begin with
// the matching ')'.
inline constexpr std::string_view running_open = " (running: ";
inline constexpr std::string_view undetermined_close = ").";
inline constexpr std::string_view newer = "Newer build available: ";
inline constexpr std::string_view newer_close = ")";
inline constexpr std::string_view run_update_hint = "Run `tarnwick version update` to install.";
// Opens a parenthesis after 'running: '; up_to_date_remote continues inside it after a comma, and
// up_to_date_close closes it.
inline constexpr std::string_view up_to_date = "Up to date (running: ";
inline constexpr std::string_view up_to_date_remote = ", remote: ";
inline constexpr std::string_view up_to_date_close = ").";

// `update` progress and outcomes.
inline constexpr std::string_view updating_from = "Updating from ";
// Already bracketed and complete, so no closing text goes with it.
inline constexpr std::string_view dry_run = "(dry-run) would download and replace the running binary";
// Its parenthesis is closed by the ')' that begins already_up_to_date_close, ahead of that text's
// hint about --force.
inline constexpr std::string_view already_up_to_date = "Already up to date (built ";
inline constexpr std::string_view already_up_to_date_close = "). Pass `--force` to reinstall anyway.";
inline constexpr std::string_view updated = "Updated ";
// Both labels are eight characters long, leading spaces included, so the values after them start
// in the same column.
inline constexpr std::string_view updated_from = "  from: ";
inline constexpr std::string_view updated_to = "  to:   ";
inline constexpr std::string_view freshness_failed = "freshness check failed, continuing with download: ";
// Uses '::' separators; as a log target, a SPDLOG_LEVEL entry for tarnwick::version or for
// tarnwick also covers it, and the longest matching entry wins.
inline constexpr std::string_view log_target = "tarnwick::version::update";

// `update` side files beside the executable.
inline constexpr std::string_view probe_prefix = ".tarnwick-update-probe-";
// Unlike backup_suffix, it has no leading dot.
inline constexpr std::string_view staging_extension = "new";
inline constexpr std::string_view backup_suffix = ".old-";  // then the process id

// `update` failures.
inline constexpr std::string_view locate_binary = "locate current binary";
inline constexpr std::string_view current_binary = "current binary ";
inline constexpr std::string_view no_parent_dir = " has no parent dir";
inline constexpr std::string_view permission_denied = "permission denied: cannot write to ";
// Begins with '. ' to end the sentence about the path before it; each doubled backslash in the C++
// literal stands for one backslash.
inline constexpr std::string_view permission_denied_hint =
    ". Re-run from an Administrator prompt, or move the binary to a directory you own (e.g. "
    "`%USERPROFILE%\\bin\\tarnwick.exe`).";
inline constexpr std::string_view probe_failed = "probe write access for ";
inline constexpr std::string_view get_failed = "GET ";
inline constexpr std::string_view download_failed = "download ";
inline constexpr std::string_view read_body_failed = "read body from ";
inline constexpr std::string_view write_failed = "write ";
inline constexpr std::string_view keep_previous_failed = "keep the previous build at ";
inline constexpr std::string_view swap = "swap ";
inline constexpr std::string_view swap_into_place = " into place at ";
// Ends open for a path; smoke_failed_close then ends the clause with ' failed'.
inline constexpr std::string_view smoke_failed = "swap succeeded but smoke test of the new binary at ";
inline constexpr std::string_view smoke_failed_close = " failed";
// Both begin with '; ' and so continue a sentence; smoke_not_restored ends open for where the
// previous build is kept.
inline constexpr std::string_view smoke_restored = "; the previous build was restored";
inline constexpr std::string_view smoke_not_restored = "; putting the previous build back failed too, it is kept at ";

// Download answers that are not a build.
inline constexpr std::string_view status_for_url = " for url (";
// Named after the HTTP status classes 1xx, 3xx, 4xx and 5xx, with status_other for the rest; there
// is none for 2xx, and each one opens a parenthesis.
inline constexpr std::string_view status_informational = "HTTP status informational (";
inline constexpr std::string_view status_redirection = "HTTP status redirection (";
inline constexpr std::string_view status_client_error = "HTTP status client error (";
inline constexpr std::string_view status_server_error = "HTTP status server error (";
inline constexpr std::string_view status_other = "HTTP status (";
inline constexpr std::string_view empty_body = "empty body (HTTP ";

// Smoke test of the installed build.
inline constexpr std::string_view spawn = "spawn ";
// The flag alone; exited_with and no_output repeat it after a leading space inside their own
// texts.
inline constexpr std::string_view version_flag = "--version";
inline constexpr std::string_view exited_with = " --version exited with ";
inline constexpr std::string_view no_stderr = "no stderr";
inline constexpr std::string_view no_output = " --version produced no output (expected the version banner)";
// Labels ending in ': ', one for an exit status and one for a signal.
inline constexpr std::string_view exit_status = "exit status: ";
inline constexpr std::string_view killed_by_signal = "signal: ";

// Checksum verification.
inline constexpr std::string_view sidecar_suffix = ".sha256";
inline constexpr std::string_view sidecar_unreachable = "cannot fetch the checksum file ";
inline constexpr std::string_view sidecar_missing = "no checksum sidecar at ";
// Begins with a space so it can follow a URL directly, and opens a parenthesis.
inline constexpr std::string_view sidecar_http = " (HTTP ";
// Begins with '; ', so it continues a sentence instead of starting one.
inline constexpr std::string_view refuse_unverified = "; refusing to install a build that cannot be verified";
inline constexpr std::string_view sidecar_at = "sidecar at ";
inline constexpr std::string_view sidecar_no_digest = " did not contain a SHA-256 digest: ";
// mismatch, mismatch_from, mismatch_got and mismatch_close read as one sentence in that order; the
// '), ' that begins mismatch_got closes the parenthesis that ' (from ' opens.
inline constexpr std::string_view mismatch = "checksum mismatch: expected ";
inline constexpr std::string_view mismatch_from = " (from ";
inline constexpr std::string_view mismatch_got = "), got ";
inline constexpr std::string_view mismatch_close =
    ". Refusing to install. Re-run `tarnwick version update` later, or fetch the binary manually.";
inline constexpr std::string_view checksum_verified = "checksum verified: ";

}  // namespace tarnwick::texts::version
