/*
 * Fetches an attachment's bytes. It builds a request for the URL with its user information
 * stripped, the download limits and a user-agent header, and adds an authorization header when a
 * token is given and the URL shares the base's origin. The request goes through `transport`, and
 * the answer is reported for the base host. A 2xx body is then handed to the sink; any other
 * status throws a tarnwick::Error naming the status and the URL.
 */
#include "kel-client/src/attachments.hpp"

#include "kel-client/src/store_notices.hpp"
#include "kel-client/src/url_resolve.hpp"
#include "support/core/error.hpp"
#include "support/core/texts/attachment_download.hpp"
#include "support/core/texts/forgejo_client.hpp"
#include "support/net/client_headers.hpp"

namespace kel_client {

namespace txt = tarnwick::texts::attachment_download;
namespace fc = tarnwick::texts::forgejo_client;

void download_attachment(const tarnwick::url::Url& url, const tarnwick::url::Url& base,
                         std::optional<std::string> token, tarnwick::net::BodySink& sink, const Transport& transport) {
    tarnwick::net::Request request;
    request.url = url.without_credentials();
    request.sink = &sink;
    request.limits = tarnwick::net::download_limits;
    request.headers.push_back(tarnwick::net::user_agent_header());
    if (token) {
        std::string value = std::string(fc::token_scheme) + *token;
        // The header value is checked whether or not it will be sent, so a token that cannot form
        // a header fails even for a link elsewhere.
        if (!tarnwick::net::header_value_allowed(value)) throw tarnwick::Error(std::string(txt::bad_token_header));
        if (url.same_origin(base)) request.headers.push_back({std::string(fc::authorization_header), std::move(value)});
    }

    tarnwick::net::Response response;
    try {
        response = transport(request);
    } catch (const tarnwick::net::TransportError& e) {
        // A failure while reading the body gets its own line, and the transport's message is kept
        // as the cause.
        const auto line = e.kind() == tarnwick::net::FailureKind::body ? txt::body_unreadable : txt::request_failed;
        throw tarnwick::Error(std::string(line)).caused_by(e.message());
    }
    note_refusal(host_name(base), request, response);
    const std::string& shown = request.url;
    if (response.status == 404) throw tarnwick::Error(std::string(txt::not_found_at) + shown);
    // Only 2xx counts as success: 206 passes the body on, while 304 falls through to the error
    // below.
    if (response.status >= 200 && response.status <= 299) {
        tarnwick::net::hand_over(response, &sink);
        return;
    }
    const std::string_view reason = tarnwick::net::reason_phrase(response.status);
    throw tarnwick::Error(std::string(txt::returned) + std::to_string(response.status) + " " +
                          std::string(reason.empty() ? txt::unknown_status : reason) + std::string(txt::downloading_from) +
                          shown);
}

}  // namespace kel_client
