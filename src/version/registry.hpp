// Where a build is published and how fresh it is: the download URL rule, the build-date comparison
// and the HEAD query for the registry's Last-Modified date.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/net/http_client.hpp"

namespace tarnwick::version {

// Every trailing "/" of `base` removed, then "/latest/" and the artefact name.
std::string build_download_url(std::string_view base, std::string_view artifact);

// True when `remote` (RFC 2822, the HTTP date form included) is a later instant than `local`
// (RFC 3339); none when either does not parse.
std::optional<bool> compare_build_dates(std::string_view remote, std::string_view local);

struct RemoteFreshness {
    std::optional<std::string> remote;  // Last-Modified as received; absent: undetermined
    std::string local;                  // always BUILD_DATE
    bool newer = false;
};

// Freshness from the answer to a HEAD request (the part of the query that needs no network).
RemoteFreshness freshness_of(const net::Response& response, std::string_view build_date);

// HEAD of `url`; throws "HEAD " + url when no response arrives.
RemoteFreshness fetch_remote_freshness(const std::string& url);

// The published file name for this build's platform; throws naming `base` when there is none.
std::string artifact_name_for(std::string_view base);

// Sends `method` to the URL text. A URL that does not parse, or no response, throws with `send_line`
// on top; a body that breaks off throws with `body_line` on top.
net::Response fetch(const char* method, const std::string& url, const std::string& send_line,
                    const std::string& body_line);

// "(404 Not Found)"-style status text: the code and, when it has one, the reason phrase.
std::string status_text(long status);

}  // namespace tarnwick::version
