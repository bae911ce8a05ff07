#include "kel-client/src/attachments.hpp"

#include "support/core/error.hpp"
#include "support/core/texts/attachment_download.hpp"
#include "support/core/texts/forgejo_client.hpp"
#include "tarnwick/build_info.hpp"

namespace kel_client {
namespace {

namespace t = tarnwick::texts::attachment_download;
namespace fc = tarnwick::texts::forgejo_client;

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

}  // namespace

std::string download_attachment(const tarnwick::url::Url& url, const tarnwick::url::Url& base,
                                std::optional<std::string> token, const Transport& transport) {
    tarnwick::net::Request request;
    request.url = url.href();
    request.headers.push_back(
        {std::string(fc::user_agent_header),
         std::string(fc::user_agent_head) + std::string(tarnwick::build::kel_website) + ")"});
    if (token) {
        std::string value = std::string(fc::token_scheme) + *token;
        if (!valid_header_value(value)) throw tarnwick::Error(std::string(t::bad_token_header));
        if (url.same_origin(base)) request.headers.push_back({std::string(fc::authorization_header), std::move(value)});
    }

    tarnwick::net::Response response;
    try {
        response = transport(request);
    } catch (const tarnwick::net::TransportError& e) {
        const auto line = e.kind() == tarnwick::net::FailureKind::body ? t::body_unreadable : t::request_failed;
        throw tarnwick::Error(std::string(line)).caused_by(e.message());
    }
    const std::string shown = url.without_credentials();
    if (response.status == 404) throw tarnwick::Error(std::string(t::not_found_at) + shown);
    if (response.status >= 200 && response.status <= 299) return std::move(response.body);
    const std::string_view reason = tarnwick::net::reason_phrase(response.status);
    throw tarnwick::Error(std::string(t::returned) + std::to_string(response.status) + " " +
                          std::string(reason.empty() ? t::unknown_status : reason) + std::string(t::downloading_from) +
                          shown);
}

}  // namespace kel_client
