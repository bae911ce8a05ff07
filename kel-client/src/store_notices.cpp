/*
 * Reports problems with the credential store through the log library as one-line warnings with
 * named fields. Most warnings go through log::first_time, keyed by host key, by file, or by file
 * joined with the error text, so each is logged once per process. warn_rewritten_from_earlier_copy
 * has no such check and logs on every call. Small helpers shape the fields: host_list caps how
 * many host keys are shown, effective_user turns the effective uid into a name, and logged_fault
 * picks a parser fault's logged form. noting_refusals wraps a Transport so that each response
 * passes through note_refusal before the caller gets it.
 */
#include "kel-client/src/store_notices.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kel-client/src/json_reader.hpp"
#include "kel-client/src/repository_address.hpp"
#include "kel-client/src/store_file.hpp"
#include "kel-client/src/url_resolve.hpp"
#include "support/core/texts/credentials.hpp"
#include "support/net/client_headers.hpp"
#include "support/net/http_client.hpp"
#include "support/net/transfer.hpp"
#include "support/log/log.hpp"
#include "support/log/once.hpp"
#include "support/url/url.hpp"

namespace kel_client {
namespace {

namespace txt = tarnwick::texts::credentials;
namespace log = tarnwick::log;

// A long store is not copied into one line whole.
constexpr std::size_t shown_hosts = 16;

// Joins the store's host keys, each quoted, into a bracketed list. Past shown_hosts keys it adds a
// count of the rest instead: 20 hosts give 16 quoted keys, then ", ... 4 more]".
std::string host_list(const KeyInfo& store) {
    std::string out = "[";
    std::size_t n = 0;
    for (const auto& [key, login] : store.hosts) {
        // The check runs at the start of the 17th pass, so a store of exactly 16 hosts gets no
        // "more" suffix.
        if (n == shown_hosts) {
            out += fmt::format(", ... {} more", store.hosts.size() - shown_hosts);
            break;
        }
        // The post-increment puts the separator before every key but the first.
        if (n++ > 0) out += ", ";
        out += log::quoted(key);
    }
    return out + "]";
}

// The user the server runs as, by name when the system has one for it.
std::string effective_user() {
    const uid_t uid = ::geteuid();
    // The 4096-byte buffer holds the strings getpwuid_r fills in. If it is too small, or no entry
    // exists, the call fails or leaves `found` null.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    // With no name for the uid, the number itself is logged.
    return std::to_string(uid);
}

}  // namespace

// Returns a reference into `error`, so the result must not outlive it.
const std::string& logged_fault(const tarnwick::Error& error) {
    const auto* fault = dynamic_cast<const json::Fault*>(&error);
    return fault ? fault->logged() : error.message();
}

void warn_no_login(const KeyInfo& store, const tarnwick::url::Url& host,
                   const std::optional<std::filesystem::path>& keys_file) {
    const std::string_view host_key = host_name(host);
    // Keyed on the host key alone, so a later miss for the same host stays silent even when the
    // file has changed.
    if (!log::first_time("no login", host_key)) return;
    std::vector<log::Field> fields = {
        {"host_key", log::quoted(host_key)},
        {"file", keys_file ? log::quoted(keys_file->string()) : std::string(txt::no_file)},
        {"file_hosts", host_list(store)}};
    // Both the extra field and the message variant depend on whether a base URL was found.
    const auto base = repository_base(host);
    if (base) fields.push_back({"base", *base});
    log::warn(txt::log_target, base ? txt::no_login_repository_path : txt::no_login, fields);
}

void warn_if_open_to_others(const std::filesystem::path& keys_file) {
    struct stat info {};
    // The mask keeps the group and other permission bits: 0644 gives 044 and warns, while 0600
    // gives 0 and returns. A failed stat also returns silently. Because this test comes before
    // first_time, the once-only key is used up only when the file really is open.
    if (::stat(keys_file.c_str(), &info) != 0 || (info.st_mode & 077) == 0) return;
    if (!log::first_time("open to others", keys_file.string())) return;
    log::warn(txt::log_target, txt::open_to_others,
              {{"file", log::quoted(keys_file.string())}, {"mode", fmt::format("{:04o}", info.st_mode & 07777)}});
}

void warn_rewritten_from_earlier_copy(const std::filesystem::path& keys_file, const tarnwick::Error& reason) {
    log::warn(txt::log_target, txt::rewritten_from_earlier_copy,
              {{"file", log::quoted(keys_file.string())}, {"error", log::quoted(logged_fault(reason))}});
}

void warn_cannot_read(const std::filesystem::path& keys_file, const tarnwick::Error& error) {
    // The key joins the file and the error text with a newline, so a new error on the same file is
    // logged again.
    if (!log::first_time("cannot read", keys_file.string() + '\n' + error.message())) return;
    using Cause = store_file::ReadFailure::Cause;
    const auto* failure = dynamic_cast<const store_file::ReadFailure*>(&error);
    // Any error that is not a ReadFailure is reported as a system failure.
    const Cause cause = failure ? failure->cause() : Cause::system;
    std::vector<log::Field> fields = {{"file", log::quoted(keys_file.string())},
                                      {"error", log::quoted(error.message())}};
    // Only a refusal of this user is a matter of the file's rights, and of the user the server runs as.
    if (cause == Cause::refused) fields.push_back({"user", log::quoted(effective_user())});
    log::warn(txt::log_target,
              cause == Cause::refused  ? txt::cannot_read_store
              : cause == Cause::system ? txt::cannot_read_store_system
                                       : txt::store_not_a_file,
              fields);
}

void warn_cannot_read_client_ids(const std::filesystem::path& client_ids_file, const tarnwick::Error& error) {
    if (!log::first_time("cannot read client ids", client_ids_file.string() + '\n' + error.message())) return;
    log::warn(txt::log_target, txt::cannot_read_client_ids,
              {{"file", log::quoted(client_ids_file.string())}, {"error", log::quoted(error.message())}});
}

void warn_unreadable(const std::filesystem::path& keys_file, const tarnwick::Error& error) {
    const std::string& fault = logged_fault(error);
    // The key uses the logged form of the fault, not the full message.
    if (!log::first_time("unreadable", keys_file.string() + '\n' + fault)) return;
    log::warn(txt::log_target, txt::unreadable_store,
              {{"file", log::quoted(keys_file.string())}, {"error", log::quoted(fault)}});
}

void warn_lock_unavailable(const std::filesystem::path& lock_file, const std::string& error,
                           const std::filesystem::path& own_lock, const std::optional<std::string>& own_error) {
    // An absent own_error adds an empty part to the key, so "own lock later failed too" counts as
    // a new case.
    if (!log::first_time("lock unavailable", lock_file.string() + '\n' + error + '\n' + own_error.value_or("")))
        return;
    std::vector<log::Field> fields = {{"file", log::quoted(lock_file.string())},
                                      {"error", log::quoted(error)},
                                      {"user", log::quoted(effective_user())},
                                      {"own_lock", log::quoted(own_lock.string())}};
    if (own_error) fields.push_back({"own_error", log::quoted(*own_error)});
    log::warn(txt::log_target, own_error ? txt::lock_and_own_lock_unavailable : txt::lock_unavailable, fields);
}

void warn_if_unsendable(std::string_view host_key, const std::string& token) {
    // A token the header accepts returns before first_time, so it uses up no key.
    if (tarnwick::net::header_value_allowed(token)) return;
    if (!log::first_time("unsendable token", host_key)) return;
    // This strips trailing CR and LF. If the token is only such bytes, npos + 1 wraps to 0 and the
    // view is empty. Example: "abc\r\n" trims to "abc".
    const std::string_view trimmed = std::string_view(token).substr(0, token.find_last_not_of("\r\n") + 1);
    // The fault is "line end" only when trimming shortened the token and what remains is sendable.
    // "abc\r\n" qualifies; "a\x01b" does not.
    const bool line_end = trimmed.size() < token.size() && tarnwick::net::header_value_allowed(trimmed);
    log::warn(txt::log_target, txt::unsendable_token,
              {{"host_key", log::quoted(host_key)},
               {"problem", log::quoted(line_end ? txt::token_line_end : txt::token_control_byte)}});
}

bool warn_if_scheme_in_front(std::string_view host_key, std::string_view token) {
    // With no blank or tab, find_first_of gives npos and the word is the whole token. A one-word
    // token is therefore never flagged.
    const std::string_view word = token.substr(0, token.find_first_of(" \t"));
    if (word.size() == token.size()) return false;
    const auto is_scheme = [&](std::string_view scheme) { return tarnwick::net::detail::same_name(word, scheme); };
    if (std::none_of(std::begin(txt::scheme_words), std::end(txt::scheme_words), is_scheme)) return false;
    if (log::first_time("scheme in front", host_key))
        log::warn(txt::log_target, txt::scheme_in_front,
                  {{"host_key", log::quoted(host_key)}, {"word", log::quoted(word)}});
    // True whenever a scheme word leads the token, even if the warning was already given.
    return true;
}

void note_refusal(std::string_view host_key, const tarnwick::net::Request& request,
                  const tarnwick::net::Response& response) {
    // A token left behind at a redirect was not refused: what answered never saw it.
    if (response.status != 401 || !response.authorization_reached) return;
    // Keyed on the host key, so only the first 401 per host is logged.
    if (!log::first_time("token refused", host_key)) return;
    log::warn(txt::log_target, txt::token_refused,
              {{"host_key", log::quoted(host_key)},
               {"url", tarnwick::url::redacted(request.url)},
               {"status", std::to_string(response.status)}});
}

Transport noting_refusals(Transport inner, std::string host_key) {
    // The lambda owns `inner` and `host_key` by move. If `inner` throws, the exception passes
    // through and nothing is noted.
    return [inner = std::move(inner), host_key = std::move(host_key)](const tarnwick::net::Request& request) {
        tarnwick::net::Response response = inner(request);
        note_refusal(host_key, request, response);
        return response;
    };
}

}  // namespace kel_client
