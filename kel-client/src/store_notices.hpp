// Warnings about the credential store on standard error: a host key with no login, a file others can read, that
// cannot be read or that does not parse, a lock file that cannot be had, a token that cannot be sent, that starts
// with a scheme word or that Forgejo refuses, a file rewritten from an earlier copy after a refresh. The store is
// read on every call, so each but the last is said once per process (per host key, per file and fault). None quotes
// a value of the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kel-client/src/keys.hpp"
#include "support/core/error.hpp"
#include "support/url/url.hpp"

namespace kel_client {

// Names the host key of `host` that was looked up and the keys the file holds, and the instance's base URL as well
// when `host` looks like a repository's web address.
void warn_no_login(const KeyInfo& store, const tarnwick::url::Url& host,
                   const std::optional<std::filesystem::path>& keys_file);

// Says so when group or others have any access to `keys_file`; the file is used all the same.
void warn_if_open_to_others(const std::filesystem::path& keys_file);

// What standard error is told of a failure to read keys.json: a parser's fault without the value it found, another
// failure as it stands.
const std::string& logged_fault(const tarnwick::Error& error);

// Says that `keys_file` could not be read again (for `reason`) after a token refresh, and so was written from the
// copy read before the token request.
void warn_rewritten_from_earlier_copy(const std::filesystem::path& keys_file, const tarnwick::Error& reason);

// `error` is what reading the file failed with (a store_file::ReadFailure): the system's error text, or what the
// file is; only a refusal of this user is told as a matter of its rights.
void warn_cannot_read(const std::filesystem::path& keys_file, const tarnwick::Error& error);

// `error` is what reading client_ids failed with, its absence aside; the built-in table still applies.
void warn_cannot_read_client_ids(const std::filesystem::path& client_ids_file, const tarnwick::Error& error);

// `error` is what the parser failed with; a file mended into another fault is told again.
void warn_unreadable(const std::filesystem::path& keys_file, const tarnwick::Error& error);

// `error` is what making `lock_file` failed with, the system's error text; refreshes take turns through the lock of
// the user's own, `own_lock`, in its place, or go on without a lock where that cannot be had either (`own_error`).
void warn_lock_unavailable(const std::filesystem::path& lock_file, const std::string& error,
                           const std::filesystem::path& own_lock, const std::optional<std::string>& own_error);

// Says so when `token` could not travel in an Authorization header, naming what is wrong but never the token.
void warn_if_unsendable(std::string_view host_key, const std::string& token);

// Says so when `token` starts with the word of an Authorization scheme ("token ", "Bearer "), which the header
// puts before it already, naming the word but never the token; true when it does, warned or not.
bool warn_if_scheme_in_front(std::string_view host_key, std::string_view token);

// Says so when Forgejo answers 401 to `request` and the token of the request reached it.
void note_refusal(std::string_view host_key, const tarnwick::net::Request& request,
                  const tarnwick::net::Response& response);

// `inner`, noting each refusal of the login's token filed under `host_key`.
Transport noting_refusals(Transport inner, std::string host_key);

}  // namespace kel_client
