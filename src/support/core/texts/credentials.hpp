// Texts of the credential store, its JSON reader, the OAuth refresh and the client-id file.
#pragma once
#include <string_view>

namespace tarnwick::texts::credentials {
inline constexpr std::string_view no_data_dir = "Could not find data directory";
inline constexpr std::string_view keys_not_found = "keys file not found, creating";

// Warnings on standard error about the store and its logins (fields: host_key, file, file_hosts; file, mode).
inline constexpr std::string_view log_target = "kel_client";
inline constexpr std::string_view no_login =
    "no login in keys.json for this host key, so calls go out unauthenticated: file the login under host_key exactly";
// The same when FORGEJO_HOST looks like a repository's web address (fields as above, then base).
inline constexpr std::string_view no_login_repository_path =
    "no login in keys.json for this host key, so calls go out unauthenticated, and FORGEJO_HOST looks like a "
    "repository's web address: if it is one, set FORGEJO_HOST to the instance's base URL, named by base, and file the "
    "login under that URL's host key; if not, file the login under host_key exactly";
inline constexpr std::string_view no_file = "none";
inline constexpr std::string_view open_to_others =
    "keys.json is open to group or others: run `chmod 600` on it (it is used all the same)";
// Fields: file, error.
inline constexpr std::string_view rewritten_from_earlier_copy =
    "keys.json could not be read again to save refreshed tokens: wrote it from the copy read before the token "
    "request, so changes another writer made since are gone";

// Fields: file, error (the system's error text), user (the one the server runs as).
inline constexpr std::string_view cannot_read_store =
    "keys.json cannot be read, so every call fails with the system's error: it must be a file that the user the "
    "server runs as can read (a file made with sudo belongs to root: chown it to that user)";
// Fields: file, error (the parser's text, without the value it found).
inline constexpr std::string_view unreadable_store =
    "keys.json does not parse, so every call fails until the file is mended at the place the error names";
// The same for a failure of the system's that is no refusal of this user (too many open files, an I/O error).
// Fields: file, error.
inline constexpr std::string_view cannot_read_store_system =
    "keys.json cannot be read, so calls fail with the system's error named by error while it lasts (the file's "
    "rights are not at fault)";
// Fields: file, error (which names keys.json and what it is: no regular file, or one too large to be read).
inline constexpr std::string_view store_not_a_file =
    "keys.json cannot be read, so every call fails with the error named by error: put the store that kel writes "
    "there as a regular file (or a link to one)";
// Fields: file, error. The built-in table of client ids still applies.
inline constexpr std::string_view cannot_read_client_ids =
    "client_ids cannot be read, so token refreshes find client ids in the built-in table only";

// A keys.json or client_ids that cannot be read as a file: cannot_read_head, the file, path_separator, then
// texts::os_error::not_regular_file and the kind in brackets, or larger_than, the bound and most_read.
inline constexpr std::string_view cannot_read_head = "cannot read ";
inline constexpr std::string_view path_separator = ": ";
inline constexpr std::string_view kind_folder = "a folder";
inline constexpr std::string_view kind_fifo = "a FIFO";
inline constexpr std::string_view kind_character_device = "a character device";
inline constexpr std::string_view kind_block_device = "a block device";
inline constexpr std::string_view kind_socket = "a socket";
inline constexpr std::string_view kind_other = "neither a file nor a folder";
inline constexpr std::string_view larger_than = "larger than ";
inline constexpr std::string_view most_read = ", the most that is read of it";
// A lock file that cannot be made or opened for another reason than a refusal: this, the file, path_separator and
// the system's error text.
inline constexpr std::string_view cannot_lock_head = "cannot make or open ";

// Fields: file (the lock file), error (the system's error text for making it), user (the one the server runs as),
// own_lock (the lock of the user's own taken in its place).
inline constexpr std::string_view lock_unavailable =
    "keys.json.lock cannot be made or opened, so the processes of this server that run as this user take turns to "
    "refresh through a lock of their own in its place, named by own_lock; the companion tool `kel` does not take "
    "that lock, nor does a server run as another user: the user the server runs as needs a keys.json.lock it can "
    "read, or a folder it can write to make one in (a lock file left by a run with sudo belongs to root: chown it "
    "to that user; on a read-only mount, make it before mounting)";
// The same where that lock of the user's own cannot be had either (fields as above, then own_error: why not).
inline constexpr std::string_view lock_and_own_lock_unavailable =
    "keys.json.lock cannot be made or opened, nor can the lock of this user's own that would take its place, named "
    "by own_lock, so token refreshes go on without a lock, and processes that share keys.json may refresh its "
    "logins at once: the user the server runs as needs a keys.json.lock it can read, or a folder it can write to "
    "make one in (a lock file left by a run with sudo belongs to root: chown it to that user; on a read-only mount, "
    "make it before mounting)";
// Fields: host_key, url, status.
inline constexpr std::string_view token_refused =
    "Forgejo refused the token stored in keys.json for this host key (revoked, expired or mistyped): "
    "make a new token and file it under host_key in place of the old one; where the call says \"token is "
    "required\", the token never arrived (a proxy in front of Forgejo drops the Authorization header), and a new "
    "token changes nothing: have the proxy pass that header on";
// Fields: host_key, problem (one of the two below).
inline constexpr std::string_view unsendable_token =
    "the token stored in keys.json for this host key cannot be sent in a header, so every call answers "
    "\"API key should be ascii\": write the token again without it";
inline constexpr std::string_view token_line_end = "it ends in a line end";
inline constexpr std::string_view token_control_byte = "it holds a control character";
// Fields: host_key, word (the scheme word the token starts with, as stored: "token", "Bearer").
inline constexpr std::string_view scheme_in_front =
    "the token stored in keys.json for this host key starts with the word named by word, which the server itself "
    "puts before the token, so Forgejo does not take the token and calls answer as for a wrong one: store the token "
    "alone, without that word and the blank after it";
inline constexpr std::string_view scheme_words[] = {"token", "bearer"};  // in any letter case

// JSON reader: the problem, then the position.
inline constexpr std::string_view at_line = " at line ";
inline constexpr std::string_view column = " column ";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_comma_or_brace = "expected `,` or `}`";
inline constexpr std::string_view expected_comma_or_bracket = "expected `,` or `]`";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_hex_end = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
inline constexpr std::string_view missing_field = "missing field ";
inline constexpr std::string_view duplicate_field = "duplicate field ";
inline constexpr std::string_view unknown_variant = "unknown variant ";
inline constexpr std::string_view unknown_variant_logged = "unknown variant";  // the value left out
inline constexpr std::string_view expected_variants = ", expected `Application` or `OAuth`";
inline constexpr std::string_view invalid_length = "invalid length {}, expected {}";  // count, what was wanted

// What a value was expected to be, in type messages.
inline constexpr std::string_view want_store = "struct KeyInfo";
inline constexpr std::string_view want_map = "a map";
inline constexpr std::string_view want_sequence = "a sequence";
inline constexpr std::string_view want_string = "a string";
inline constexpr std::string_view want_login = "internally tagged enum LoginInfo";
inline constexpr std::string_view want_variant = "variant identifier";
inline constexpr std::string_view want_instant = "an array of nine integers";

// The nine elements of an expiry, in order, as the "expected ..." texts name them.
inline constexpr std::string_view instant_parts[9] = {
    "year", "day of year", "hour", "minute", "second", "nanosecond",
    "offset hours", "offset minutes", "offset seconds"};
inline constexpr std::string_view expected_part = "expected ";

// OAuth refresh and client ids ("api error" and the status texts are the Forgejo client's).
inline constexpr std::string_view no_client_info = "Can't refresh token: no client info for ";
inline constexpr std::string_view missing_client_id = "missing client id on line ";
inline constexpr std::string_view decode_body = "error decoding response body";
inline constexpr std::string_view token_path = "login/oauth/access_token";
inline constexpr std::string_view grant_type = "refresh_token";
inline constexpr std::string_view lock_suffix = ".lock";
// The lock of the user's own where keys.json.lock cannot be had: its name (then 16 hexadecimal digits and
// lock_suffix), the folder made for it in the temporary folder (then the user id), and why it cannot be had (after
// the path and ": ").
inline constexpr std::string_view own_lock_prefix = "tarnwick-keys-";
inline constexpr std::string_view own_folder_prefix = "tarnwick-";
inline constexpr std::string_view own_lock_link = "a link stands there, which is not followed";
inline constexpr std::string_view own_lock_not_ours = "it belongs to another user";
inline constexpr std::string_view own_lock_not_a_file = "it is not a regular file";
inline constexpr std::string_view own_lock_not_a_folder = "it is not a folder";
// Followed by the limit in seconds and refresh_wait_tail.
inline constexpr std::string_view refresh_wait_head = "Can't refresh token: another refresh did not end within ";
inline constexpr std::string_view refresh_wait_tail = " seconds";
// The same where the call waited for its own refresh, which goes on without it.
inline constexpr std::string_view own_refresh_wait_head =
    "Can't refresh token: the token request and the write of its tokens to keys.json did not end within ";
inline constexpr std::string_view keys_file = "keys.json";
inline constexpr std::string_view client_ids_file = "client_ids";
}  // namespace tarnwick::texts::credentials
