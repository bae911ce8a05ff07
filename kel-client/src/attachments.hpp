// Download of an attachment's bytes from its browser URL.
#pragma once

#include <optional>
#include <string>

#include "kel-client/src/keys.hpp"
#include "support/net/http_client.hpp"
#include "support/url/url.hpp"

namespace kel_client {

// GETs `url` and hands a success answer's body to `sink` as it arrives. The token goes along only when
// `url` has the origin (scheme, host, port) of `base`, the configured instance, so a link elsewhere never
// receives it.
void download_attachment(const tarnwick::url::Url& url, const tarnwick::url::Url& base,
                         std::optional<std::string> token, tarnwick::net::BodySink& sink,
                         const Transport& transport = tarnwick::net::send);

}  // namespace kel_client
