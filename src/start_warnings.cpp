/*
 * Logs start-up warnings about a Forgejo host URL and the MCP_TRANSPORT variable when they parse
 * but likely say something unintended. Each function tests one condition and logs under the same
 * target. The host is passed to the log only through url::redacted.
 */
#include "start_warnings.hpp"

#include <cstdlib>
#include <string_view>

#include "kel-client/src/repository_address.hpp"
#include "server/forgejo_server.hpp"
#include "support/core/texts/start_warnings.hpp"
#include "support/core/utf8.hpp"
#include "support/log/log.hpp"

namespace tarnwick {

namespace txt = texts::start_warnings;

void warn_default_host(const url::Url& host) {
    // Warns only when no host was read from the environment.
    if (!server::forgejo_host_from_env())
        log::warn(txt::log_target, txt::default_host, {{"host", url::redacted(host.href())}});
}

void warn_api_path(const url::Url& host) {
    std::string_view path = host.path();
    // One trailing slash is dropped first, so a path ending in the API suffix matches with or
    // without a final "/".
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with(txt::api_suffix))
        log::warn(txt::log_target, txt::api_path, {{"host", url::redacted(host.href())}});
}

void warn_no_scheme(const url::Url& host) {
    if (host.scheme() != "http" && host.scheme() != "https")
        log::warn(txt::log_target, txt::no_scheme, {{"host", url::redacted(host.href())}});
}

void warn_repository_path(const url::Url& host) {
    if (const auto base = kel_client::repository_base(host))
        log::warn(txt::log_target, txt::repository_path, {{"host", url::redacted(host.href())}, {"base", *base}});
}

void warn_stdio_fallback() {
    const char* value = std::getenv("MCP_TRANSPORT");
    // Unset or empty means nothing to warn about. Below, the value is quoted only when it is
    // well-formed UTF-8, and a fixed text stands in otherwise, so raw bytes never reach the log.
    if (value == nullptr || *value == '\0') return;
    log::warn(txt::log_target, txt::stdio_fallback,
              {{"value", well_formed_utf8(value) ? log::quoted(value) : std::string(txt::not_utf8)}});
}

}  // namespace tarnwick
