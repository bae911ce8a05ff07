// Warnings at the start of serve: settings that parse but probably do not say what was meant.
#pragma once

#include "support/url/url.hpp"

namespace tarnwick {

// FORGEJO_HOST is unset (or not UTF-8), so `host` is the built-in default.
void warn_default_host(const url::Url& host);

// FORGEJO_HOST's path ends in /api/v1 (with or without a final "/"), which every request adds again.
void warn_api_path(const url::Url& host);

// FORGEJO_HOST parses but its scheme is not http or https, as with "localhost:3000" (scheme "localhost").
void warn_no_scheme(const url::Url& host);

// FORGEJO_HOST's path looks like a repository's web address rather than the instance's base URL.
void warn_repository_path(const url::Url& host);

// MCP_TRANSPORT is set, not empty, and does not select http; called only when stdio is served.
void warn_stdio_fallback();

}  // namespace tarnwick
