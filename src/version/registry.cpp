/*
 * Locates the published build and judges whether it is newer than this one. build_download_url
 * forms the address, and fetch sends a request, adding message context to any failure.
 * freshness_of turns a response's Last-Modified header into a RemoteFreshness. A remote date is
 * recorded only when the status is 2xx, the header is plain ASCII and both dates parse; otherwise
 * only the local date is set.
 */
#include "version/registry.hpp"

#include "support/core/texts/version.hpp"
#include "support/time/time.hpp"
#include "support/url/url.hpp"
#include "tarnwick/build_info.hpp"

namespace tarnwick::version {

namespace txt = texts::version;

std::string build_download_url(std::string_view base, std::string_view artifact) {
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string out(base);
    out += txt::latest_segment;
    out += artifact;
    return out;
}

// The remote date is read as an RFC 2822 HTTP date and the local one as RFC 3339. The result is
// true only when the remote time is strictly later, so equal times count as not newer. If either
// date fails to parse, the result is nullopt.
std::optional<bool> compare_build_dates(std::string_view remote, std::string_view local) {
    const auto remote_time = time::parse_rfc2822(remote);
    if (!remote_time) return std::nullopt;
    const auto local_time = time::parse_rfc3339(local);
    if (!local_time) return std::nullopt;
    return *local_time < *remote_time;
}

namespace {
// Header bytes we are willing to show and compare: tab and visible ASCII with the blank.
bool is_plain_header_value(std::string_view value) {
    for (const char ch : value) {
        const auto b = static_cast<unsigned char>(ch);
        // Control bytes and every byte above 0x7E are rejected, while tab is allowed.
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}
}  // namespace

RemoteFreshness freshness_of(const net::Response& response, std::string_view build_date) {
    RemoteFreshness out;
    out.local = std::string(build_date);
    if (response.status < 200 || response.status > 299) return out;
    const auto last_modified = response.header("Last-Modified");
    // A missing or non-plain header leaves the outcome undetermined.
    if (!last_modified || !is_plain_header_value(*last_modified)) return out;
    const auto newer = compare_build_dates(*last_modified, build_date);
    if (!newer) return out;
    out.remote = std::string(*last_modified);
    out.newer = *newer;
    return out;
}

RemoteFreshness fetch_remote_freshness(const std::string& url) {
    // One line serves both send and body failures, since a HEAD request has no body to read.
    const std::string line = std::string(txt::head_failed) + url::redacted(url);
    return freshness_of(fetch("HEAD", url, line, line), build::build_date);
}

std::string artifact_name_for(std::string_view base) {
    // This check runs before any network access.
    if (build::artifact_name.empty()) throw Error(std::string(txt::no_artifact) + url::redacted(base));
    return std::string(build::artifact_name);
}

net::Response fetch(const char* method, const std::string& url, const std::string& send_line,
                    const std::string& body_line) {
    try {
        net::Request request;
        request.method = method;
        // Parsing first sends the normalised href. An unparseable URL throws Error, which the
        // second handler wraps with send_line.
        request.url = url::Url::parse(url).href();
        return net::send(request);
    } catch (const net::TransportError& error) {
        // A body-stage failure gets body_line and every other kind gets send_line, after the error
        // is logged.
        throw net::logged(error).context(error.kind() == net::FailureKind::body ? body_line : send_line);
    } catch (const Error& error) {
        throw error.context(send_line);
    }
}

std::string status_text(long status) {
    std::string out = std::to_string(status);
    const std::string_view reason = net::reason_phrase(status);
    // The reason phrase is appended only when reason_phrase knows one; otherwise the status stands
    // alone.
    if (!reason.empty()) out += ' ' + std::string(reason);
    return out;
}

}  // namespace tarnwick::version
